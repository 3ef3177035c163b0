#!/usr/bin/env bash
# The Mac's install and notarization scripts, run here on a stand-in app and with stand-ins for
# the tools only a Mac has (codesign, ditto, xcrun, spctl), which record how they were called.
set -euo pipefail
scripts="$(cd "$(dirname "$0")" && pwd)"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0
problem() {
  echo "FAIL: $*"
  failures=1
}

# A stand-in app whose executable prints the name it was started as, then each argument.
built="$tree/built/Tey Filter.app"
mkdir -p "$built/Contents/MacOS" "$built/Contents/Library/SystemExtensions/com.pelmo.tey.filter.systemextension/Contents"
echo '<plist version="1.0"><dict/></plist>' >"$built/Contents/Info.plist"
printf '%s\n' '#include <stdio.h>' '#include <string.h>' \
  'int main(int c, char** v) { const char* s = strrchr(v[0], 47); puts(s ? s + 1 : v[0]);' \
  '  for (int i = 1; i < c; ++i) printf("[%s]\n", v[i]); return 0; }' |
  cc -x c - -o "$built/Contents/MacOS/Tey Filter"

# install: the app copied, the command a script (a link before it replaced) that runs the app's
# executable in place as tey-filter-ctl, whatever characters the folder's name has.
applications="$tree/Apps \$HOME 'q' \"d\" & |"
bin="$tree/bin"
mkdir -p "$bin"
ln -s "$built/Contents/MacOS/Tey Filter" "$bin/tey-filter-ctl"
bash "$scripts/install-macos.sh" --applications "$applications" --bin "$bin" "$built/" >/dev/null ||
  problem "install-macos.sh failed"
[[ -x "$applications/Tey Filter.app/Contents/MacOS/Tey Filter" ]] || problem "the app was not copied"
[[ -f $bin/tey-filter-ctl && ! -L $bin/tey-filter-ctl && -x $bin/tey-filter-ctl ]] ||
  problem "tey-filter-ctl is not an executable script in place of the link"
said=$("$bin/tey-filter-ctl" block "com.example.A b" "" 2>&1) || problem "the command failed: $said"
[[ $said == $'tey-filter-ctl\n[block]\n[com.example.A b]\n[]' ]] ||
  problem "the command did not run the installed app's executable as tey-filter-ctl: $said"
grep -qF "$applications" <<<"$(bash -c "source <(grep '^app=' '$bin/tey-filter-ctl'); echo \"\$app\"")" ||
  problem "the command does not name the installed app"
rm -rf "$applications/Tey Filter.app"
if said=$("$bin/tey-filter-ctl" status 2>&1); then problem "the command ran without its app"; fi
[[ $said == *"is not there; install Tey Filter.app again"* ]] || problem "without its app: $said"
if bash "$scripts/install-macos.sh" --applications "$applications" --bin "$bin" "$tree" 2>/dev/null; then
  problem "install-macos.sh took a folder that is no app"
fi

# notarize: refused before the upload when the signature would be; else uploaded, waited for,
# stapled; a refusal by the service fetches its log and staples nothing.
stubs="$tree/stubs"
mkdir -p "$stubs"
calls="$tree/calls"
stub() {  # stub NAME BODY: a tool that records its call, then runs BODY
  printf '#!/usr/bin/env bash\necho "%s $*" >>"%s"\n%s\n' "$1" "$calls" "$2" >"$stubs/$1"
  chmod +x "$stubs/$1"
}
# shellcheck disable=SC2016 # the bodies expand when the stand-ins run
stub uname 'echo Darwin'
# shellcheck disable=SC2016
stub codesign '[[ $1 == --display ]] && cat "$FAKE_DETAILS" >&2; exit 0'
# shellcheck disable=SC2016
stub ditto 'touch "${@: -1}"'
# shellcheck disable=SC2016
stub xcrun 'if [[ "$1 $2" == "notarytool submit" ]]; then cat "$FAKE_ANSWER"; fi'
stub spctl ':'
app="$tree/signed/Tey Filter.app"
extension=$app/Contents/Library/SystemExtensions/com.pelmo.tey.filter.systemextension
mkdir -p "$extension/Contents"
touch "$app/Contents/embedded.provisionprofile" "$extension/Contents/embedded.provisionprofile"
export FAKE_DETAILS="$tree/details" FAKE_ANSWER="$tree/answer"
signed_well=$'Identifier=com.pelmo.tey\nCodeDirectory v=20500 size=1 flags=0x10000(runtime) hashes=1\nAuthority=Developer ID Application: Tey Test (TEYTEST123)\nAuthority=Developer ID Certification Authority\nTimestamp=2 Jan 2027'
accepted='{"id":"6c1a-77","message":"Processing complete","status":"Accepted"}'
# notarize DETAILS ANSWER: runs the script; its output in $said, its calls in $called.
notarize() {
  printf '%s\n' "$1" >"$FAKE_DETAILS"
  printf '%s\n' "$2" >"$FAKE_ANSWER"
  rm -f "$calls"
  local status=0
  said=$(PATH="$stubs:$PATH" bash "$scripts/notarize-macos.sh" --keychain-profile tey-notary "$app" 2>&1) ||
    status=$?
  called=$(cut -d' ' -f1-3 "$calls" | tr '\n' ',')
  return $status
}
notarize "$signed_well" "$accepted" || problem "an accepted submission failed: $said"
[[ $called == "uname -s,codesign --verify --deep,codesign --display --verbose=2,codesign --display --verbose=2,ditto -c -k,xcrun notarytool submit,xcrun stapler staple,xcrun stapler validate,spctl --assess --type," ]] ||
  problem "an accepted submission called: $called"
grep -q -- '--keychain-profile tey-notary --wait' "$calls" || problem "the submission does not wait"
if notarize "$signed_well" '{"id":"6c1a-78","message":"Processing complete","status":"Invalid"}'; then
  problem "an invalid submission passed"
fi
[[ $called == *"xcrun notarytool log"* && $called != *stapler* ]] ||
  problem "an invalid submission: $called"
# expect_refused_before_upload WHAT DETAILS MESSAGE
expect_refused_before_upload() {
  if notarize "$2" "$accepted"; then problem "$1 was notarized"; fi
  [[ $said == *"$3"* ]] || problem "$1: said $said"
  [[ $called != *ditto* ]] || problem "$1 was uploaded"
}
expect_refused_before_upload "a build without the hardened runtime" "${signed_well/(runtime)/(none)}" \
  "without the hardened runtime"
expect_refused_before_upload "a development build" \
  "${signed_well//Developer ID Application/Apple Development}" "-DTEY_SIGNING=developer-id"
expect_refused_before_upload "a signature without a timestamp" "${signed_well/Timestamp=*/}" \
  "without a secure timestamp"
rm "$extension/Contents/embedded.provisionprofile"
expect_refused_before_upload "an extension without its profile" "$signed_well" "carries no provisioning profile"

((failures == 0)) && echo "macOS install and notarization scripts: as expected"
exit "$failures"
