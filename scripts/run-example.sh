#!/usr/bin/env bash
# Builds the host and replays the example scenario with each verdict explained.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release && cmake --build --preset release -j"$(nproc)" \
         --target tey-filter-host; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
exec ./build/release/host/tey-filter-host --trace examples/scenario.jsonl --root examples/macos --explain "$@"
