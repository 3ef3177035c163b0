#!/usr/bin/env bash
# Replays a generated trace (default 1,000,000 events of 1,000 apps, a 1,000-entry block list
# changed every 100,000 events; LISTED=500 for a 500-entry one, which leaves half the apps
# unlisted, so their bundles are looked up again and again) and reports events per second and
# peak memory, at 100,000
# events and at the full length, so that memory that grows with the trace shows. With
# OLD_HOST=path/to/tey-filter-host, an older build replays the same traces in the same run,
# turn about, and the ratio of the two speeds is printed.
#   bash bench/replay_throughput.sh [EVENTS]     (after a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
events=${1:-1000000}
apps=1000
listed=${LISTED:-1000}
rounds=${ROUNDS:-2}
build=build/release
host=$build/host/tey-filter-host
old=${OLD_HOST:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for ((i = 0; i < apps; i++)); do
  mkdir -p "$work/root/Applications/App$i.app/Contents"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.app%d</string></dict></plist>\n' \
    "$i" >"$work/root/Applications/App$i.app/Contents/Info.plist"
done
"$build/bench/trace_generator" "$events" "$apps" "$listed" >"$work/trace.jsonl"
head -n 100000 "$work/trace.jsonl" >"$work/trace-100k.jsonl"

# replay HOST TRACE: "SECONDS PEAK-KIB" of one replay.
replay() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$1" --trace "$2" --format json \
    --root "$work/root" --log-level none >/dev/null
  cat "$work/time"
}
best() { grep . | sort -n | head -n 1; }  # the fastest of the rounds: the least disturbed

declare -A seconds memory
for trace in trace-100k trace; do
  for ((round = 0; round < rounds; round++)); do
    for who in new ${old:+old}; do
      program=$host
      [[ $who == old ]] && program=$old
      read -r s m < <(replay "$program" "$work/$trace.jsonl")
      seconds[$who-$trace]+="$s"$'\n'
      memory[$who-$trace]=$m
    done
  done
done
lines=$(wc -l <"$work/trace.jsonl")
printf '%-8s %12s %14s %12s %14s\n' build "100k ev/s" "100k peak KiB" "$((lines / 1000))k ev/s" \
  "$((lines / 1000))k peak KiB"
declare -A rate
for who in new ${old:+old}; do
  small=$(best <<<"${seconds[$who-trace-100k]}")
  full=$(best <<<"${seconds[$who-trace]}")
  rate[$who]=$(awk -v n="$lines" -v s="$full" 'BEGIN { printf "%.0f", n / s }')
  printf '%-8s %12.0f %14s %12s %14s\n' "$who" "$(awk -v s="$small" 'BEGIN { print 100000 / s }')" \
    "${memory[$who-trace-100k]}" "${rate[$who]}" "${memory[$who-trace]}"
done
if [[ -n $old ]]; then
  awk -v a="${rate[new]}" -v b="${rate[old]}" 'BEGIN { printf "speed of this build, of the old one: %.2fx\n", a / b }'
fi
