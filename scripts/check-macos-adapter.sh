#!/usr/bin/env bash
# Compiles the macOS adapter (Objective-C++, ARC) for the macOS target against our own
# declarations of the SDK surface it uses, warnings as errors. Then proves the check has teeth:
# a misspelt selector, a wrong type and an explicit release must each fail it.
set -euo pipefail
cd "$(dirname "$0")/.."
flags=(-std=c++20 -x objective-c++ -fobjc-runtime=macosx-12.0 -fobjc-arc -fblocks
       -fsyntax-only -Wall -Wextra -Werror -Wno-unused-parameter
       -isystem platform/macos/sdk_check -I .)
for source in platform/macos/*.mm; do
  clang++ "${flags[@]}" "$source"
  echo "compiled for macOS: $source"
done

# The core as the macOS build compiles it: without libplist.
for source in common/plist_reader.cc; do
  clang++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DTEY_WITHOUT_LIBPLIST -I . "$source"
  echo "compiled without libplist: $source"
done

broken=$(mktemp -d)
trap 'rm -rf "$broken"' EXIT
expect_refused() {
  local what=$1 from=$2 to=$3
  sed "s/$from/$to/" platform/macos/TeyFilterDataProvider.mm >"$broken/TeyFilterDataProvider.mm"
  if cmp -s platform/macos/TeyFilterDataProvider.mm "$broken/TeyFilterDataProvider.mm"; then
    echo "check-macos-adapter: the mutation for '$what' matched nothing" >&2
    exit 1
  fi
  if clang++ "${flags[@]}" "$broken/TeyFilterDataProvider.mm" 2>/dev/null; then
    echo "check-macos-adapter: $what was not caught" >&2
    exit 1
  fi
  echo "refused as it should be: $what"
}
expect_refused "a misspelt selector" "dataVerdictWithPassBytes:" "dataVerdictWithPasBytes:"
expect_refused "a wrong type" "completion(nil);" "completion(@\"no\");"
expect_refused "an explicit release" "_provider.reset();" "[self release];"
