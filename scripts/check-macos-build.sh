#!/usr/bin/env bash
# The macOS system extension, cross-built from Linux against a real macOS SDK for x86_64 and
# arm64 with warnings as errors, then checked as a Mac would load it: the bundle's layout and
# Info.plist, the executables' architectures and Objective-C classes, the entitlements. The arm64
# build is signed as a Mac would sign it, with test provisioning profiles made here and a
# stand-in for codesign (Debian has no signer that writes entitlements): each bundle carries its
# profile, is signed with entitlements that the profile grants, and the app carries the
# extension as last built. Then
# the adapter's newer-API path (with our declarations of macOS 15) at deployment targets 12.0
# and 15.0, the static analyzer, and proofs that the check has teeth: each mutation of the
# adapter below must fail it.
#
# The SDK: $TEY_MACOS_SDK, else ../shared/macos-sdk/MacOSX12.0.sdk beside the checkout. With
# neither, the step says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
sdk=${TEY_MACOS_SDK:-../shared/macos-sdk/MacOSX12.0.sdk}
if [[ ! -d $sdk ]]; then
  echo "macOS build: skipped: no macOS SDK (set TEY_MACOS_SDK, or put" \
    "../shared/macos-sdk/MacOSX12.0.sdk beside the checkout)"
  exit 0
fi
sdk=$(cd "$sdk" && pwd)
jobs=${TEY_MACOS_JOBS:-$(nproc)}
fail() {
  echo "check-macos-build: $*" >&2
  exit 1
}

# Property lists are read with the project's own reader (a Linux program of the debug build).
if [[ ! -f build/debug/CMakeCache.txt ]]; then cmake --preset debug >/dev/null; fi
cmake --build --preset debug --target plist_get >/dev/null
plist_get() { build/debug/host/plist_get "$@"; }
expect_value() {
  local file=$1 path=$2 want=$3 got
  got=$(plist_get "$file" "$path") || fail "$file: no $path"
  [[ $got == "$want" ]] || fail "$file: $path is '$got', not '$want'"
}

# check_info BUNDLE ARCH TYPE IDENTIFIER: the Info.plist filled in, of that type and identifier,
# naming an executable in Contents/MacOS that is a Mach-O program for ARCH. Sets executable.
check_info() {
  local bundle=$1 arch=$2 type=$3 identifier=$4
  local info=$bundle/Contents/Info.plist kind
  [[ -f $info ]] || fail "$bundle has no Contents/Info.plist"
  if grep -nE '@[A-Z_]+@|\$\(' "$info"; then fail "$info has build variables left unfilled"; fi
  expect_value "$info" CFBundlePackageType "string $type"
  expect_value "$info" CFBundleIdentifier "string $identifier"
  expect_value "$info" LSMinimumSystemVersion "string 12.0"
  expect_value "$info" CFBundleVersion "string $bundle_version"
  executable=$(plist_get "$info" CFBundleExecutable) || fail "$info: no CFBundleExecutable"
  executable=${executable#string }
  [[ -f $bundle/Contents/MacOS/$executable ]] ||
    fail "CFBundleExecutable names $executable, which is not in Contents/MacOS"
  kind=$(file -b "$bundle/Contents/MacOS/$executable")
  [[ $kind == "Mach-O 64-bit $arch executable"* ]] || fail "$executable is: $kind"
  echo "  $arch $type: $kind"
}

check_bundle() {
  local bundle=$1 arch=$2 entitlements=$3
  local info=$bundle/Contents/Info.plist executable service group
  check_info "$bundle" "$arch" SYSX com.pelmo.tey.filter
  expect_value "$info" NetworkExtension/NEProviderClasses/com.apple.networkextension.filter-data \
    "string TeyFilterDataProvider"
  # The system refuses to install an extension without it.
  [[ $(plist_get "$info" NSSystemExtensionUsageDescription) == "string "?* ]] ||
    fail "$info has no NSSystemExtensionUsageDescription"
  local metadata
  metadata=$(llvm-objdump --macho --objc-meta-data "$bundle/Contents/MacOS/$executable")
  grep -qE 'name +0x[0-9a-f]+ TeyFilterDataProvider$' <<<"$metadata" ||
    fail "$executable has no Objective-C class TeyFilterDataProvider"
  # Every entry point the system calls is the class's own, the data-complete ones included.
  local selector
  for selector in startFilterWithCompletionHandler: stopFilterWithReason:completionHandler: \
    handleNewFlow: handleInboundDataFromFlow:readBytesStartOffset:readBytes: \
    handleOutboundDataFromFlow:readBytesStartOffset:readBytes: \
    handleInboundDataCompleteForFlow: handleOutboundDataCompleteForFlow:; do
    grep -qE "name +0x[0-9a-f]+ $selector\$" <<<"$metadata" ||
      fail "$executable does not implement $selector"
  done

  # The Mach service lies inside an application group that the entitlements name.
  service=$(plist_get "$info" NetworkExtension/NEMachServiceName) || fail "no NEMachServiceName"
  service=${service#string }
  local inside=""
  while IFS= read -r group; do
    [[ $service == "$group".* ]] && inside=$group
  done < <(plist_get "$entitlements" com.apple.security.application-groups)
  [[ -n $inside ]] || fail "NEMachServiceName $service is in no application group of $entitlements"
  plist_get "$entitlements" com.apple.developer.networking.networkextension |
    grep -qxE 'content-filter-provider(-systemextension)?' ||
    fail "$entitlements does not grant the content filter"
}

# The menu-bar app's delegate answers what AppKit asks of it. Its methods are all optional in
# their protocols, so a misspelt one compiles and is never called: read the built class instead.
app_delegate_implemented() {  # a Mach-O executable or object
  local metadata selector
  metadata=$(llvm-objdump --macho --objc-meta-data "$1")
  # An executable names by address, an object by symbol.
  grep -qE 'name +[^ ]+ TeyAppDelegate$' <<<"$metadata" ||
    { echo "check-macos-build: $1 has no Objective-C class TeyAppDelegate" >&2; return 1; }
  for selector in applicationDidFinishLaunching: menuNeedsUpdate: numberOfRowsInTableView: \
    tableView:viewForTableColumn:row: controlTextDidChange: panel:shouldEnableURL:; do
    grep -qE "name +[^ ]+ $selector\$" <<<"$metadata" ||
      { echo "check-macos-build: TeyAppDelegate does not implement $selector" >&2; return 1; }
  done
}

check_app() {
  local app=$1 arch=$2 entitlements=$3
  local executable
  check_info "$app" "$arch" APPL com.pelmo.tey
  local app_executable=$executable
  # The approval text names the setting where each macOS version keeps it.
  local place
  for place in "System Settings > General > Login Items & Extensions > Network Extensions" \
    "System Settings > Privacy & Security" "System Preferences > Security & Privacy"; do
    grep -qaF "$place" "$app/Contents/MacOS/$executable" ||
      fail "the app's approval text does not name $place"
  done
  # Opened from the Finder it is a menu-bar app: no Dock icon, AppKit's application class.
  expect_value "$app/Contents/Info.plist" LSUIElement "bool true"
  expect_value "$app/Contents/Info.plist" NSPrincipalClass "string NSApplication"
  app_delegate_implemented "$app/Contents/MacOS/$executable" || fail "the app's delegate is incomplete"
  # The app may install system extensions and configure the content filter, in the group that
  # the extension's Mach service lies in.
  expect_value "$entitlements" com.apple.developer.system-extension.install "bool true"
  plist_get "$entitlements" com.apple.developer.networking.networkextension |
    grep -qxE 'content-filter-provider(-systemextension)?' ||
    fail "$entitlements does not grant the content filter"
  local extension=$app/Contents/Library/SystemExtensions/com.pelmo.tey.filter.systemextension
  [[ -d $extension ]] || fail "the app does not carry the extension in Contents/Library/SystemExtensions"
  [[ $(plist_get "$entitlements" com.apple.security.application-groups) == \
    $(plist_get "${entitlements%/*}/com.pelmo.tey.filter.entitlements" \
      com.apple.security.application-groups) ]] ||
    fail "the app and the extension are not in the same application group"
  check_bundle "$extension" "$arch" "${entitlements%/*}/com.pelmo.tey.filter.entitlements"
  # Before macOS 13 the login item is a helper in Contents/Library/LoginItems, named by its
  # bundle identifier, that opens the app: a background program with no entitlement of its own.
  local helper=$app/Contents/Library/LoginItems/TeyFilterLoginHelper.app
  [[ -d $helper ]] || fail "the app does not carry its login-item helper in Contents/Library/LoginItems"
  check_info "$helper" "$arch" APPL com.pelmo.tey.login-helper
  expect_value "$helper/Contents/Info.plist" LSBackgroundOnly "bool true"
  grep -qaF "com.pelmo.tey.login-helper" "$app/Contents/MacOS/$app_executable" ||
    fail "the app does not name its login-item helper"
}

# CFBundleVersion grows with the source's history: the count of its commits.
if ! bundle_version=$(git rev-list --count HEAD 2>/dev/null); then
  read -r major minor patch < <(sed -nE \
    's/^project\(tey_filter VERSION ([0-9]+)\.([0-9]+)\.([0-9]+).*/\1 \2 \3/p' CMakeLists.txt)
  bundle_version=$((major * 10000 + minor * 100 + patch))
fi

# Test provisioning profiles, made as Apple makes them: a property list signed in CMS, here by
# a throwaway certificate, for a team that is no one's.
team=TEYTEST123
profiles=build/macos-test-profiles
rm -rf "$profiles"
mkdir -p "$profiles"
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Tey test profile signer" -days 2 \
  -keyout "$profiles/signer.key" -out "$profiles/signer.pem" 2>/dev/null
# make_profile FILE BUNDLE-ID UUID [ENTITLEMENTS-XML]: a development profile for that bundle.
make_profile() {
  local file=$1 id=$2 uuid=$3 extra=${4:-}
  cat >"$file.plist" <<PROFILE
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AppIDName</key><string>Tey Filter test $id</string>
	<key>ApplicationIdentifierPrefix</key><array><string>$team</string></array>
	<key>CreationDate</key><date>2027-01-01T00:00:00Z</date>
	<key>Entitlements</key>
	<dict>
		<key>com.apple.application-identifier</key><string>$team.$id</string>
		<key>com.apple.developer.networking.networkextension</key>
		<array><string>packet-tunnel-provider</string><string>content-filter-provider</string></array>
		<key>com.apple.developer.team-identifier</key><string>$team</string>
		${groups-<key>com.apple.security.application-groups</key><array><string>$team.*</string></array>}
		<key>keychain-access-groups</key><array><string>$team.*</string></array>
		$extra
	</dict>
	<key>ExpirationDate</key><date>${expires:-2099-01-01T00:00:00Z}</date>
	<key>Name</key><string>Tey test $id</string>
	<key>Platform</key><array><string>OSX</string></array>
	<key>ProvisionedDevices</key><array><string>00000000-0000-0000-0000-000000000000</string></array>
	<key>TeamIdentifier</key><array><string>$team</string></array>
	<key>TeamName</key><string>Tey Test Team</string>
	<key>UUID</key><string>$uuid</string>
	<key>Version</key><integer>1</integer>
</dict>
</plist>
PROFILE
  openssl cms -sign -nodetach -binary -outform DER -in "$file.plist" -signer "$profiles/signer.pem" \
    -inkey "$profiles/signer.key" -out "$file.new"
  mv "$file.new" "$file"
  rm "$file.plist"
}
install_entitlement='<key>com.apple.developer.system-extension.install</key><true/>'
make_profile "$profiles/app.provisionprofile" com.pelmo.tey 7E1A0000-0000-4000-8000-000000000001 \
  "$install_entitlement"
make_profile "$profiles/extension.provisionprofile" com.pelmo.tey.filter \
  7E1A0000-0000-4000-8000-000000000002
# profile_plist PROFILE: the property list inside it, written beside it; prints its name.
profile_plist() {
  openssl cms -verify -noverify -inform DER -in "$1" -out "$1.plist" 2>/dev/null ||
    fail "$1 is not a CMS-signed property list"
  echo "$1.plist"
}

# A stand-in for codesign, which only a Mac has. It refuses what codesign refuses (no hardened
# runtime, a nested bundle not signed yet) and seals the bundle as a signature does: the
# entitlements it was given and a hash of every file, which the checks below read back.
fake_codesign=build/macos-fake-codesign/codesign
mkdir -p "${fake_codesign%/*}"
cat >"$fake_codesign" <<'CODESIGN'
#!/usr/bin/env bash
set -euo pipefail
entitlements="" runtime=no identity="" bundle=""
while (($#)); do
  case $1 in
    --force | --timestamp) ;;
    --options) [[ $2 == runtime ]] && runtime=yes; shift ;;
    --entitlements) entitlements=$2; shift ;;
    --sign) identity=$2; shift ;;
    -*) echo "codesign: unknown option $1" >&2; exit 1 ;;
    *) bundle=$1 ;;
  esac
  shift
done
[[ $runtime == yes ]] || { echo "codesign: $bundle without the hardened runtime" >&2; exit 1; }
[[ -f $entitlements && -n $identity && -f $bundle/Contents/Info.plist ]] ||
  { echo "codesign: what to sign, or with what, is missing" >&2; exit 1; }
for nested in "$bundle"/Contents/Library/SystemExtensions/* "$bundle"/Contents/Library/LoginItems/*; do
  [[ ! -e $nested || -f $nested/Contents/_CodeSignature/CodeResources ]] ||
    { echo "codesign: $nested is not signed" >&2; exit 1; }
done
mkdir -p "$bundle/Contents/_CodeSignature"
cp "$entitlements" "$bundle/Contents/_CodeSignature/entitlements.plist"
(cd "$bundle" && find Contents -type f ! -path 'Contents/_CodeSignature/*' -print0 | sort -z |
  xargs -0 sha256sum) >"$bundle/Contents/_CodeSignature/CodeResources"
echo "${bundle##*/}" >>"$(dirname "$0")/signed.log"
CODESIGN
chmod +x "$fake_codesign"
signed_log=${fake_codesign%/*}/signed.log
signing=(-DTEY_TEAM_ID="$team" -DTEY_CODESIGN_IDENTITY="Apple Development: Tey Test ($team)"
         -DTEY_CODESIGN="$PWD/$fake_codesign"
         -DTEY_APP_PROFILE="$PWD/$profiles/app.provisionprofile"
         -DTEY_EXTENSION_PROFILE="$PWD/$profiles/extension.provisionprofile")

for arch in x86_64 arm64; do
  dir=build/macos-$arch
  settings=()
  # x86_64 stays unsigned, as a build without a team is; arm64 is signed.
  [[ $arch == arm64 ]] && settings=("${signing[@]}")
  rm -f "$signed_log"
  cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake -DTEY_MACOS_SDK="$sdk" \
    -DTEY_MACOS_ARCH="$arch" -DTEY_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=Release \
    -DTEY_BUILD_NUMBER= "${settings[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  check_bundle "$dir/platform/macos/com.pelmo.tey.filter.systemextension" "$arch" \
    "$dir/platform/macos/com.pelmo.tey.filter.entitlements"
  check_app "$dir/platform/macos/Tey Filter.app" "$arch" \
    "$dir/platform/macos/com.pelmo.tey.entitlements"
  echo "built and checked for macOS on $arch: $dir/platform/macos/Tey Filter.app, with the extension"
done

# The signed build: each bundle carries its profile and was signed with entitlements that its
# profile grants, naming its own application identifier; the extension before the app.
signed=build/macos-arm64/platform/macos
signed_app="$signed/Tey Filter.app"
signed_extension=$signed_app/Contents/Library/SystemExtensions/com.pelmo.tey.filter.systemextension
# granted ENTITLEMENTS PROFILE-PLIST: every entitlement is one the profile grants ("TEAM.*" in
# a profile grants any group of the team); says which is not.
granted() {
  local entitlements=$1 grants=$2 key want have value pattern found
  while IFS= read -r key; do
    want=$(plist_get "$entitlements" "$key")
    have=$(plist_get "$grants" "Entitlements/$key") ||
      { echo "the profile does not grant $key" >&2; return 1; }
    if [[ $want =~ ^(string|bool|integer)\  ]]; then
      [[ $want == "$have" ]] || { echo "$key is $want, the profile grants $have" >&2; return 1; }
      continue
    fi
    while IFS= read -r value; do
      found=""
      while IFS= read -r pattern; do
        # shellcheck disable=SC2053 # the profile's value is a pattern
        [[ $value == $pattern ]] && found=yes
      done <<<"$have"
      [[ -n $found ]] || { echo "the profile does not grant $key $value" >&2; return 1; }
    done <<<"$want"
  done < <(plist_get "$entitlements")
}
# check_signed BUNDLE BUNDLE-ID ENTITLEMENTS PROFILE
check_signed() {
  local bundle=$1 id=$2 entitlements=$3 profile=$4 sealed
  cmp -s "$bundle/Contents/embedded.provisionprofile" "$profile" ||
    fail "$bundle does not carry its profile as Contents/embedded.provisionprofile"
  sealed=$bundle/Contents/_CodeSignature/entitlements.plist
  [[ -f $sealed ]] || fail "$bundle is not signed"
  cmp -s "$sealed" "$entitlements" || fail "$bundle was signed with other entitlements than $entitlements"
  expect_value "$sealed" com.apple.application-identifier "string $team.$id"
  expect_value "$sealed" com.apple.developer.team-identifier "string $team"
  granted "$sealed" "$(profile_plist "$profile")" || fail "$bundle: its profile does not grant it"
  # The signature covers the profile as it is now.
  grep -qF "$(sha256sum <"$bundle/Contents/embedded.provisionprofile" | cut -d' ' -f1)  Contents/embedded.provisionprofile" \
    "$bundle/Contents/_CodeSignature/CodeResources" || fail "$bundle was signed before its profile went in"
}
# The app's copy of the extension is the extension as last built and signed, and the app's
# signature covers that copy.
check_carried() {
  diff -r "$signed/com.pelmo.tey.filter.systemextension" "$signed_extension" >/dev/null ||
    fail "the extension in the app is not the extension last built"
  grep -qF "$(sha256sum <"$signed_extension/Contents/_CodeSignature/CodeResources" | cut -d' ' -f1)" \
    "$signed_app/Contents/_CodeSignature/CodeResources" ||
    fail "the app's signature does not cover the extension it carries"
}
check_signed "$signed/com.pelmo.tey.filter.systemextension" com.pelmo.tey.filter \
  "$signed/com.pelmo.tey.filter.entitlements" "$profiles/extension.provisionprofile"
check_signed "$signed_app" com.pelmo.tey "$signed/com.pelmo.tey.entitlements" \
  "$profiles/app.provisionprofile"
check_signed "$signed_extension" com.pelmo.tey.filter "$signed/com.pelmo.tey.filter.entitlements" \
  "$profiles/extension.provisionprofile"
check_carried
# The nested bundles (the extension, the login-item helper) in either order, then the app.
case $(tr '\n' ' ' <"$signed_log") in
  "com.pelmo.tey.filter.systemextension TeyFilterLoginHelper.app Tey Filter.app " | \
    "TeyFilterLoginHelper.app com.pelmo.tey.filter.systemextension Tey Filter.app ") ;;
  *) fail "signed in this order, not the nested bundles and then the app: $(tr '\n' ' ' <"$signed_log")" ;;
esac
# The helper claims nothing, so it carries no profile, and its signature is in the app's.
signed_helper=$signed_app/Contents/Library/LoginItems/TeyFilterLoginHelper.app
[[ -f $signed_helper/Contents/_CodeSignature/entitlements.plist ]] || fail "the login-item helper is not signed"
[[ ! -e $signed_helper/Contents/embedded.provisionprofile ]] || fail "the login-item helper carries a profile"
grep -qF "$(sha256sum <"$signed_helper/Contents/_CodeSignature/CodeResources" | cut -d' ' -f1)" \
  "$signed_app/Contents/_CodeSignature/CodeResources" ||
  fail "the app's signature does not cover the login-item helper it carries"
# The check has teeth: the app's profile does not grant the extension's identifier, and a
# profile without the install entitlement does not do for the app.
if granted "$signed/com.pelmo.tey.filter.entitlements" \
  "$(profile_plist "$profiles/app.provisionprofile")" 2>/dev/null; then
  fail "the app's profile passed for the extension"
fi
make_profile "$profiles/no-install.provisionprofile" com.pelmo.tey 7E1A0000-0000-4000-8000-000000000009
if granted "$signed/com.pelmo.tey.entitlements" \
  "$(profile_plist "$profiles/no-install.provisionprofile")" 2>/dev/null; then
  fail "a profile without the system-extension install entitlement passed for the app"
fi
echo "signed: each bundle carries its profile, whose entitlements it was signed with"

# Every build carries its own extension: a change to the extension alone (a new profile), then
# a new build number, each rebuilt, and the app's copy compared with the extension.
rm -f "$signed_log"
make_profile "$profiles/extension.provisionprofile" com.pelmo.tey.filter \
  7E1A0000-0000-4000-8000-000000000003
cmake --build build/macos-arm64 -j"$jobs" >/dev/null
check_signed "$signed_extension" com.pelmo.tey.filter "$signed/com.pelmo.tey.filter.entitlements" \
  "$profiles/extension.provisionprofile"
check_carried
[[ $(tr '\n' ' ' <"$signed_log") == "com.pelmo.tey.filter.systemextension Tey Filter.app " ]] ||
  fail "after a new profile of the extension, signed: $(tr '\n' ' ' <"$signed_log")"
cmake -B build/macos-arm64 -DTEY_BUILD_NUMBER=987654 >/dev/null
cmake --build build/macos-arm64 -j"$jobs" >/dev/null
for info in "$signed_app" "$signed_extension" "$signed/com.pelmo.tey.filter.systemextension" \
  "$signed_helper"; do
  expect_value "$info/Contents/Info.plist" CFBundleVersion "string 987654"
done
check_carried
check_signed "$signed_app" com.pelmo.tey "$signed/com.pelmo.tey.entitlements" \
  "$profiles/app.provisionprofile"
grep -qF "$(sha256sum <"$signed_app/Contents/Info.plist" | cut -d' ' -f1)" \
  "$signed_app/Contents/_CodeSignature/CodeResources" ||
  fail "the app was not signed again over its new Info.plist"
cmake -B build/macos-arm64 -DTEY_BUILD_NUMBER= >/dev/null
cmake --build build/macos-arm64 -j"$jobs" >/dev/null
expect_value "$signed_extension/Contents/Info.plist" CFBundleVersion "string $bundle_version"
echo "rebuilt: the app carries the extension as last built, and its build number ($bundle_version)"

# Configurations refused before anything is built, each with a sentence saying what to pass.
refused_dir=build/macos-refused
# expect_configure_refused WHAT MESSAGE-PART SETTINGS...
expect_configure_refused() {
  local what=$1 message=$2 output
  shift 2
  rm -rf "$refused_dir"
  if output=$(cmake --no-warn-unused-cli -S . -B "$refused_dir" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake -DTEY_MACOS_SDK="$sdk" -DTEY_MACOS_ARCH=arm64 \
    "$@" 2>&1); then
    fail "$what was configured"
  fi
  grep -qF -- "$message" <<<"$(tr -s ' \n' '  ' <<<"$output")" ||
    fail "$what was refused without saying '$message': $output"
  echo "refused as it should be: $what"
}
identity=(-DTEY_TEAM_ID="$team" -DTEY_CODESIGN_IDENTITY="Apple Development: Tey Test ($team)"
          -DTEY_CODESIGN="$PWD/$fake_codesign")
expect_configure_refused "a signed build without profiles" \
  "-DTEY_APP_PROFILE=/path/to/app.provisionprofile -DTEY_EXTENSION_PROFILE=" "${identity[@]}"
expect_configure_refused "a signed build without the extension's profile" \
  "TEY_EXTENSION_PROFILE is not set" "${identity[@]}" \
  -DTEY_APP_PROFILE="$PWD/$profiles/app.provisionprofile"
expect_configure_refused "a profile that is not there" "which is not there" "${identity[@]}" \
  -DTEY_APP_PROFILE="$PWD/$profiles/missing.provisionprofile" \
  -DTEY_EXTENSION_PROFILE="$PWD/$profiles/extension.provisionprofile"
signed_with() {  # signed_with APP-PROFILE EXTENSION-PROFILE: settings of a signed build
  echo "-DTEY_APP_PROFILE=$PWD/$profiles/$1" "-DTEY_EXTENSION_PROFILE=$PWD/$profiles/$2"
}
# shellcheck disable=SC2046 # two settings, paths without spaces
expect_configure_refused "profiles given the wrong way round" \
  "does not grant com.apple.application-identifier $team.com.pelmo.tey.filter" "${identity[@]}" \
  $(signed_with extension.provisionprofile app.provisionprofile)
# shellcheck disable=SC2046
expect_configure_refused "an app profile without the install entitlement" \
  "does not grant com.apple.developer.system-extension.install" "${identity[@]}" \
  $(signed_with no-install.provisionprofile extension.provisionprofile)
expires=2026-06-30T00:00:00Z make_profile "$profiles/expired.provisionprofile" com.pelmo.tey.filter \
  7E1A0000-0000-4000-8000-000000000004
# shellcheck disable=SC2046
expect_configure_refused "an expired profile" "expired on 2026-06-30" "${identity[@]}" \
  $(signed_with app.provisionprofile expired.provisionprofile)
# shellcheck disable=SC2046
expect_configure_refused "development profiles for a Developer ID build" \
  "does not grant com.apple.developer.networking.networkextension content-filter-provider-systemextension" \
  "${identity[@]}" -DTEY_SIGNING=developer-id $(signed_with app.provisionprofile extension.provisionprofile)
cp "$profiles/signer.pem" "$profiles/not-a-profile.provisionprofile"
# shellcheck disable=SC2046
expect_configure_refused "a file that is no profile" "is not a provisioning profile" \
  "${identity[@]}" $(signed_with app.provisionprofile not-a-profile.provisionprofile)
# A group named after the team needs no grant on macOS: a profile that lists none does.
groups="" make_profile "$profiles/no-groups.provisionprofile" com.pelmo.tey.filter \
  7E1A0000-0000-4000-8000-000000000005
rm -rf "$refused_dir"
# shellcheck disable=SC2046
cmake --no-warn-unused-cli -S . -B "$refused_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake \
  -DTEY_MACOS_SDK="$sdk" -DTEY_MACOS_ARCH=arm64 "${identity[@]}" \
  $(signed_with app.provisionprofile no-groups.provisionprofile) >/dev/null ||
  fail "a profile that lists no application group was refused"
expect_configure_refused "a build number that is no number" "TEY_BUILD_NUMBER is a whole number" \
  -DTEY_BUILD_NUMBER=1.2
rm -rf "$refused_dir"

# The entitlement follows the signing mode: Developer ID takes the system-extension value.
devid=build/macos-developer-id
cmake --no-warn-unused-cli -S . -B "$devid" -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake \
  -DTEY_MACOS_SDK="$sdk" -DTEY_MACOS_ARCH=arm64 -DTEY_SIGNING=developer-id >/dev/null
[[ $(plist_get "$devid/platform/macos/com.pelmo.tey.filter.entitlements" \
  com.apple.developer.networking.networkextension) == content-filter-provider-systemextension ]] ||
  fail "a Developer ID build does not take content-filter-provider-systemextension"
[[ $(plist_get build/macos-arm64/platform/macos/com.pelmo.tey.filter.entitlements \
  com.apple.developer.networking.networkextension) == content-filter-provider ]] ||
  fail "a development build does not take content-filter-provider"
echo "entitlements: content-filter-provider for development, -systemextension for Developer ID"

# The adapter alone, as the cross build compiles it.
view=build/sdk-view/$(basename "$sdk")
adapter=(-stdlib=libc++ -std=c++20 -x objective-c++ -fobjc-arc -fblocks -Wall -Wextra -Werror
         -Wunguarded-availability -Wdeprecated-declarations -Wcompletion-handler
         -Wobjc-missing-super-calls -I . -DTEY_WITHOUT_LIBPLIST -isysroot "$view"
         -isystem build/macos-arm64/header-only)
compile() {  # compile TARGET SOURCE [FLAGS...]
  local target=$1 source=$2
  shift 2
  clang++ -target "$target" "${adapter[@]}" -I platform/macos -fsyntax-only "$@" "$source"
}
for target in x86_64-apple-macos12.0 arm64-apple-macos15.0 x86_64-apple-macos15.0; do
  # Only the flow translation and the host use that surface; the cross build compiled every
  # file at 12.0 already.
  for source in platform/macos/flow_translation.mm platform/macos/apple_filter_host.mm; do
    compile "$target" "$source" -DTEY_DECLARE_MACOS15_SURFACE
  done
  echo "compiled with the macOS 15 surface for $target"
done

analyze() {
  clang++ -target arm64-apple-macos12.0 "${adapter[@]}" -I platform/macos --analyze \
    -Xanalyzer -analyzer-werror -o /dev/null "$1"
}
for source in platform/macos/*.mm platform/macos/command/*.mm platform/macos/app/*.mm; do
  analyze "$source"
done
echo "static analyzer: no findings"

broken=$(mktemp -d)
trap 'rm -rf "$broken"' EXIT
# expect_refused WHAT SED-EXPRESSION [--file SOURCE] [--analyze] [--target T] [FLAGS...]: the
# source (the provider unless named) so changed must not compile, or not pass the analyzer.
expect_refused() {
  local what=$1 expression=$2
  shift 2
  local source=platform/macos/TeyFilterDataProvider.mm
  if [[ ${1:-} == --file ]]; then
    source=$2
    shift 2
  fi
  local copy=$broken/$(basename "$source")
  cp platform/macos/*.h "$broken/"
  sed "$expression" "$source" >"$copy"
  if cmp -s "$source" "$copy"; then fail "the mutation for '$what' matched nothing"; fi
  local check=(compile x86_64-apple-macos12.0)
  if [[ ${1:-} == --analyze ]]; then
    check=(analyze)
    shift
  elif [[ ${1:-} == --delegate ]]; then
    check=(delegate_object)
    shift
  fi
  local target=x86_64-apple-macos12.0
  if [[ ${1:-} == --target ]]; then
    target=$2
    shift 2
  fi
  [[ ${check[0]} == compile ]] && check=(compile "$target")
  if "${check[@]}" "$copy" "$@" 2>/dev/null; then fail "$what was not caught"; fi
  rm -f "$copy"
  echo "refused as it should be: $what"
}
# Compiles the app's source to an object and reads its delegate's methods from it.
delegate_object() {
  clang++ -target arm64-apple-macos12.0 "${adapter[@]}" -I platform/macos -c "$1" \
    -o "$broken/delegate.o" 2>/dev/null && app_delegate_implemented "$broken/delegate.o" 2>/dev/null
}
delegate_object platform/macos/app/menu_bar_app.mm || fail "the app's delegate check fails unmutated"
translation=(--file platform/macos/flow_translation.mm)
host=(--file platform/macos/apple_filter_host.mm)
expect_refused "a misspelt verdict selector" "s/dataVerdictWithPassBytes:/dataVerdictWithPasBytes:/" \
  "${translation[@]}"
expect_refused "a wrong type for a completion" "s/completion(nil);/completion(@\"no\");/"
expect_refused "an explicit release under ARC" "s/_provider.reset();/[self release];/"
expect_refused "a misspelt override selector" \
  "s/^- (NEFilterDataVerdict\*)handleInboundDataCompleteForFlow:(NEFilterFlow\*)flow {/- (NEFilterDataVerdict*)handleInboundDataCompletForFlow:(NEFilterFlow*)flow {/"
expect_refused "a removed @available guard" "s/if (@available(macOS 15.0, \*)) {/if (true) {/" \
  "${translation[@]}" -DTEY_DECLARE_MACOS15_SURFACE
expect_refused "a removed @available guard around a network rule" \
  "s/if (@available(macOS 15.0, \*)) {/if (true) {/" "${host[@]}" -DTEY_DECLARE_MACOS15_SURFACE
expect_refused "an int where the SDK takes an enumeration" \
  "s/protocol:networkRuleProtocol(rule.protocol)/protocol:rule.protocol/" "${host[@]}"
expect_refused "a macOS 15 property without the SDK check" \
  "s/^#if TEY_SDK_HAS_MACOS15$/#if 1/" "${translation[@]}"
expect_refused "API that macOS 15 deprecates, compiled for macOS 15" \
  "s/^#if TEY_RUNS_BEFORE_MACOS15$/#if 1/" "${translation[@]}" --target x86_64-apple-macos15.0 \
  -DTEY_DECLARE_MACOS15_SURFACE
expect_refused "a misspelt system-extension delegate method" \
  "s/^- (void)requestNeedsUserApproval:(OSSystemExtensionRequest\*)request {/- (void)requestNeedsUserAproval:(OSSystemExtensionRequest*)request {/" \
  --file platform/macos/command/system_extension.mm
expect_refused "an object where the filter manager takes a BOOL" \
  "s/configuration.filterSockets = YES;/configuration.filterSockets = @YES;/" \
  --file platform/macos/command/filter_manager_preferences.mm
expect_refused "a misspelt application delegate method" \
  "s/^- (void)applicationDidFinishLaunching:(NSNotification\*)notification {/- (void)applicationDidFinishLaunchng:(NSNotification*)notification {/" \
  --file platform/macos/app/menu_bar_app.mm --delegate
expect_refused "a misspelt menu delegate method" \
  "s/^- (void)menuNeedsUpdate:(NSMenu\*)menu {/- (void)menuNeedUpdate:(NSMenu*)menu {/" \
  --file platform/macos/app/menu_bar_app.mm --delegate
expect_refused "a null dereference that only the analyzer sees" \
  "s/^  (void)readBytes;$/  { int* p = nullptr; if (offset > 7) p = nullptr; *p = 1; }/" --analyze

# The link: every library the adapter needs is named; leaving one out fails.
objects=(build/macos-arm64/platform/macos/CMakeFiles/tey_filter_extension.dir/*.o)
libraries=(build/macos-arm64/provider/libtey_provider.a build/macos-arm64/judge/libtey_judge.a
           build/macos-arm64/blocklist/libtey_blocklist.a build/macos-arm64/ownership/libtey_ownership.a
           build/macos-arm64/destination/libtey_destination.a build/macos-arm64/common/libtey_common.a)
link() {
  clang++ -target arm64-apple-macos12.0 -isysroot "$view" -stdlib=libc++ -fuse-ld=lld \
    "${objects[@]}" "${libraries[@]}" -o "$broken/linked" "$@"
}
frameworks=(-framework Foundation -framework CoreFoundation -framework NetworkExtension
            -framework Network -lexpat -lobjc)
link "${frameworks[@]}" -framework Security -lbsm || fail "the extension does not link by hand"
if link "${frameworks[@]}" -framework Security 2>/dev/null; then
  fail "a link without libbsm was not caught"
fi
echo "refused as it should be: a link without libbsm"
if link "${frameworks[@]}" -lbsm 2>/dev/null; then
  fail "a link without the Security framework (the signature check) was not caught"
fi
echo "refused as it should be: a link without the Security framework"

# The app's link: AppKit named, or the menu-bar app is not made.
app_objects=(build/macos-arm64/platform/macos/CMakeFiles/tey_filter_app.dir/app/*.o
             build/macos-arm64/platform/macos/CMakeFiles/tey_filter_app.dir/command/*.o
             build/macos-arm64/platform/macos/CMakeFiles/tey_filter_app.dir/apple_platform.mm.o)
app_libraries=(build/macos-arm64/presentation/libtey_presentation.a
               build/macos-arm64/companion/libtey_companion.a "${libraries[@]}")
link_app() {
  clang++ -target arm64-apple-macos12.0 -isysroot "$view" -stdlib=libc++ -fuse-ld=lld \
    "${app_objects[@]}" "${app_libraries[@]}" -o "$broken/app" -framework Foundation \
    -framework CoreFoundation -framework NetworkExtension -framework SystemExtensions \
    -framework Security -lexpat -lobjc -lbsm "$@"
}
link_app -framework AppKit || fail "the app does not link by hand"
if link_app 2>/dev/null; then fail "a link of the app without AppKit was not caught"; fi
echo "refused as it should be: a link of the app without AppKit"

# --- The login item, the rights and the main-queue discipline of the app ---------------------
# The login item's SMAppService path (macOS 13 and later) with our declarations of that API
# when the SDK has none, at deployment targets 12.0 (both paths), 13.0 and 15.0 (no
# SMLoginItemSetEnabled, which 13 deprecates; this SDK cannot mark it so).
for target in x86_64-apple-macos12.0 arm64-apple-macos13.0 x86_64-apple-macos15.0; do
  compile "$target" platform/macos/app/login_item.mm -DTEY_DECLARE_MACOS13_SURFACE
  echo "compiled the login item with the macOS 13 surface for $target"
done
expect_refused "SMAppService outside its @available guard" \
  's/if (@available(macOS 13.0, \*)) {/{/' --file platform/macos/app/login_item.mm \
  -DTEY_DECLARE_MACOS13_SURFACE
# NEFilterManager is called on the main queue only, each call asserted there; nothing runs the
# main run loop but the main thread.
calls=$(grep -c 'NEFilterManager\.sharedManager\|\[manager ' \
  platform/macos/command/filter_manager_preferences.mm)
asserted=$(grep -c 'assertMainQueue()' platform/macos/command/filter_manager_preferences.mm)
((calls > 0 && asserted >= 4)) || fail "NEFilterManager is called without the main-queue assertion"
grep -q 'if (!main)' platform/macos/command/run_loop_wait.h ||
  fail "waiting off the main thread runs the main run loop"
echo "checked: the filter manager on the main queue, no run loop run off the main thread"
# The app's objects name the rights it asks for. grep reads to the end: with -q it would stop at
# the first match, and strings, cut off, would fail the pipe.
strings build/macos-arm64/platform/macos/CMakeFiles/tey_filter_app.dir/command/authorization.mm.o \
  build/macos-arm64/companion/libtey_companion.a | grep '^com.pelmo.tey.unblock$' >/dev/null ||
  fail "the right com.pelmo.tey.unblock is not in the app"
echo "checked: the app carries its authorization rights"
