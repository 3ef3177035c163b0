#!/usr/bin/env bash
# Replays a generated trace (default 1,000,000 events of 1,000 apps, a 1,000-entry block list
# changed every 100,000 events) and reports events per second, the filter's share of the time
# and the peak memory. Run after a release build: bash bench/replay_throughput.sh [EVENTS]
set -euo pipefail
cd "$(dirname "$0")/.."
events=${1:-1000000}
apps=1000
build=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((i = 0; i < apps; i++)); do
  mkdir -p "$work/root/Applications/App$i.app/Contents"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.app%d</string></dict></plist>\n' \
    "$i" > "$work/root/Applications/App$i.app/Contents/Info.plist"
done
"$build/bench/trace_generator" "$events" "$apps" "$apps" > "$work/trace.jsonl"
/usr/bin/time -f "peak memory: %M KiB" \
  "$build/host/tey-filter-host" --trace "$work/trace.jsonl" --format json --stats \
  --root "$work/root" --log-level none > /dev/null
