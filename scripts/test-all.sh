#!/usr/bin/env bash
# Every check: the normal build, AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, the clang build (lock annotations checked, short fuzz runs), the
# macOS system extension cross-built against a real SDK, and the release build of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

step "layout: dependencies point one way"
bash scripts/check-layout.sh

step "debug build and tests"
cmake --preset debug >/dev/null
cmake --build --preset debug -j"$jobs"
ctest --preset debug -j"$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
ctest --preset asan -j"$jobs"

step "ThreadSanitizer (concurrency tests)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs" --target ownership_test provider_test platform_linux_test \
  linux_identity_test linux_live_test live_filter_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --preset tsan -j"$jobs"
# The live filter with several queues, one thread each, built with the thread sanitizer.
ctest --test-dir build/tsan -R '^LiveFilterTest\.SeveralQueuesDecideTogether$' --output-on-failure
unset TSAN_OPTIONS

step "clang: thread-safety analysis and fuzzing"
cmake --preset clang >/dev/null
cmake --build --preset clang -j"$jobs"
for target in text plist trace packet; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$corpus"/
  ./build/clang/fuzz/fuzz_"$target" -max_total_time=15 -max_len=65536 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done

step "macOS: the system extension cross-built for x86_64 and arm64 against the SDK, and checked"
bash scripts/check-macos-build.sh

step "release build (benchmarks compile)"
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"

step "all checks passed"
