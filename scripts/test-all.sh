#!/usr/bin/env bash
# Every check: the normal build, AddressSanitizer + UndefinedBehaviorSanitizer, the concurrency
# tests under ThreadSanitizer, the clang build (lock annotations checked, the benchmarks compile,
# short fuzz runs), and the macOS system extension cross-built against a real SDK.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

# A command whose output is kept in a log and shown only when it fails; the warnings in it
# are shown even when it passes.
quietly() {
  local log
  log=$(mktemp)
  if "$@" >"$log" 2>&1; then
    local warnings
    warnings=$(grep -E '(^|[[:space:]])warning: ' "$log" | sort -u || true)
    if [ -n "$warnings" ]; then
      printf 'warnings (%s):\n%s\n' "$(wc -l <<<"$warnings")" "$warnings"
    fi
    rm -f "$log"
  else
    local status=$?
    cat "$log"
    rm -f "$log"
    return $status
  fi
}

# ctest for a build folder: a failing test's output in full, otherwise the count and the
# skipped tests with their reasons.
tests() {  # build folder, ctest arguments...
  local dir=$1 log status=0
  shift
  log=$(mktemp)
  ctest --output-on-failure "$@" >"$log" 2>&1 || status=$?
  if [ $status != 0 ]; then
    cat "$log"
  else
    grep -E "tests passed|Total Test time" "$log"
  fi
  rm -f "$log"
  bash scripts/test-summary.sh "$dir"
  return $status
}

step "layout: dependencies point one way"
bash scripts/check-layout.sh

step "debug build and tests"
cmake --preset debug >/dev/null
quietly cmake --build --preset debug -j"$jobs"
tests build/debug --preset debug -j"$jobs"

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
quietly cmake --build --preset asan -j"$jobs"
tests build/asan --preset asan -j"$jobs"

step "ThreadSanitizer (concurrency tests)"
cmake --preset tsan >/dev/null
quietly cmake --build --preset tsan -j"$jobs" --target ownership_test provider_test \
  platform_linux_test linux_identity_test linux_live_test linux_live_core_test \
  linux_live_kernel_test live_filter_test linux_control_test linux_notify_test \
  presentation_test usage_test linux_usage_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
tests build/tsan --preset tsan -j"$jobs"
# The live filter with several queues, one thread each, built with the thread sanitizer.
tests build/tsan --test-dir build/tsan -R '^BothPaths/LiveFilterTest\.SeveralQueuesDecideTogether/(kernel|queue)$'
unset TSAN_OPTIONS

step "clang: thread-safety analysis, the benchmarks, fuzzing"
cmake --preset clang >/dev/null
quietly cmake --build --preset clang -j"$jobs"
for target in text plist trace packet; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$corpus"/
  ./build/clang/fuzz/fuzz_"$target" -max_total_time=15 -max_len=65536 "$corpus" 2>&1 | tail -n 2
  rm -rf "$corpus"
done

step "macOS: the system extension cross-built for x86_64 and arm64 against the SDK, and checked"
bash scripts/check-macos-build.sh

step "all checks passed"
