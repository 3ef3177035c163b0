#!/usr/bin/env bash
# On a Mac: notarizes a Developer ID build of "Tey Filter.app" and staples the ticket to it, so
# that Gatekeeper lets it and its system extension run on any Mac, online or not.
#   scripts/notarize-macos.sh --keychain-profile NAME "build/macos/platform/macos/Tey Filter.app"
# NAME holds the credentials, stored once with
#   xcrun notarytool store-credentials NAME --apple-id YOU@EXAMPLE.COM --team-id TEAMID
# (it asks for an app-specific password of that Apple ID).
set -euo pipefail
profile=""
app=""
usage() {
  echo "usage: notarize-macos.sh --keychain-profile NAME PATH/TO/Tey\\ Filter.app" >&2
  exit 2
}
fail() {
  echo "notarize-macos.sh: $*" >&2
  exit 1
}
while (($#)); do
  case $1 in
    --keychain-profile) profile=${2:?}; shift ;;
    -h | --help) usage ;;
    -*) echo "notarize-macos.sh: no option $1" >&2; usage ;;
    *) [[ -z $app ]] || usage; app=$1 ;;
  esac
  shift
done
[[ -n $app && -n $profile ]] || usage
app=${app%/}
[[ $(uname -s) == Darwin ]] || fail "notarization runs on a Mac (xcrun notarytool, Xcode 13 or later)"
[[ -d $app/Contents ]] || fail "$app is not an application bundle"

# What the notary service refuses, said before the upload: each bundle signed with Developer ID,
# with the hardened runtime and a secure timestamp, and carrying its provisioning profile.
extension=$app/Contents/Library/SystemExtensions/com.pelmo.tey.filter.systemextension
codesign --verify --deep --strict "$app" || fail "$app is not validly signed"
for bundle in "$extension" "$app"; do
  [[ -d $bundle ]] || fail "$bundle is missing: build the target tey_filter_app"
  [[ -f $bundle/Contents/embedded.provisionprofile ]] ||
    fail "${bundle##*/} carries no provisioning profile: configure with TEY_APP_PROFILE and TEY_EXTENSION_PROFILE"
  details=$(codesign --display --verbose=2 "$bundle" 2>&1)
  grep -q '^Authority=Developer ID Application' <<<"$details" ||
    fail "${bundle##*/} is not signed with a Developer ID Application certificate (configure with -DTEY_SIGNING=developer-id)"
  grep -qE '^CodeDirectory .*flags=0x[0-9a-f]+\(.*runtime' <<<"$details" ||
    fail "${bundle##*/} is signed without the hardened runtime"
  grep -q '^Timestamp=' <<<"$details" || fail "${bundle##*/} is signed without a secure timestamp"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archive="$work/Tey Filter.zip"
ditto -c -k --keepParent "$app" "$archive"
echo "notarize-macos.sh: uploading; the notary service usually answers within minutes"
xcrun notarytool submit "$archive" --keychain-profile "$profile" --wait --output-format json \
  >"$work/answer.json" || true
answer=$(tr -d '\n' <"$work/answer.json")
field() { sed -nE "s/.*\"$1\" *: *\"([^\"]*)\".*/\1/p" <<<"$answer"; }
status=$(field status)
id=$(field id)
if [[ $status != Accepted ]]; then
  echo "notarize-macos.sh: the notary service answered: ${status:-nothing} ${answer}" >&2
  # The service's log names each file it refused, and why.
  [[ -z $id ]] || xcrun notarytool log "$id" --keychain-profile "$profile" >&2 || true
  exit 1
fi
xcrun stapler staple "$app"
xcrun stapler validate "$app"
spctl --assess --type execute --verbose=2 "$app"
echo "notarize-macos.sh: $app is notarized (submission $id) and stapled"
