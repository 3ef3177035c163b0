#!/usr/bin/env bash
# The macOS system extension, cross-built from Linux against a real macOS SDK for x86_64 and
# arm64 with warnings as errors, then checked as a Mac would load it: the bundle's layout and
# Info.plist, the executables' architectures and Objective-C classes, the entitlements. Then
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
jobs=$(nproc)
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
}

for arch in x86_64 arm64; do
  dir=build/macos-$arch
  cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake -DTEY_MACOS_SDK="$sdk" \
    -DTEY_MACOS_ARCH="$arch" -DTEY_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  check_bundle "$dir/platform/macos/com.pelmo.tey.filter.systemextension" "$arch" \
    "$dir/platform/macos/com.pelmo.tey.filter.entitlements"
  check_app "$dir/platform/macos/Tey Filter.app" "$arch" \
    "$dir/platform/macos/com.pelmo.tey.entitlements"
  echo "built and checked for macOS on $arch: $dir/platform/macos/Tey Filter.app, with the extension"
done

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
libraries=(build/macos-arm64/provider/libtey_provider.a build/macos-arm64/blocklist/libtey_blocklist.a
           build/macos-arm64/ownership/libtey_ownership.a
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
# The app's objects name the rights it asks for.
strings build/macos-arm64/platform/macos/CMakeFiles/tey_filter_app.dir/command/authorization.mm.o \
  build/macos-arm64/companion/libtey_companion.a | grep -q '^com.pelmo.tey.unblock$' ||
  fail "the right com.pelmo.tey.unblock is not in the app"
echo "checked: the app carries its authorization rights"
