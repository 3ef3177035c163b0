#!/usr/bin/env bash
# Builds the host and replays the example scenario with each verdict explained.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" --target tey-filter-host >/dev/null
exec ./build/release/host/tey-filter-host --trace examples/scenario.jsonl --root examples/macos --explain "$@"
