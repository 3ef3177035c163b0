#!/usr/bin/env bash
# Bulk TCP throughput and new-connection latency between two network namespaces, without the
# live filter and with it (allowed and watched connections). Needs root and a release build:
#   cmake --preset release && cmake --build --preset release && bash bench/live_filter_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/netns.sh
build=build/release
bytes=${BYTES:-2147483648}
connects=${CONNECTS:-2000}
id=$$
server=teybs$id client=teybc$id
work=$(mktemp -d)
cleanup() {
  kill "${filter_pid:-}" "${server_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  delete_namespaces
  rm -rf "$work"
}
trap cleanup EXIT
make_namespaces || { cat "$work/why"; exit 1; }

mkdir -p "$work/Fetcher.app/Contents/MacOS" "$work/bin"
cp "$build/host/fetch" "$work/Fetcher.app/Contents/MacOS/Fetcher"
cp "$build/host/fetch" "$work/bin/fetch"
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.Fetcher</string></dict></plist>\n' \
  > "$work/Fetcher.app/Contents/Info.plist"
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>blocked</key><dict><key>com.example.Other</key><integer>4102444800</integer></dict></dict></plist>\n' \
  > "$work/config.plist"

ip netns exec "$server" "$build/host/bulk_server" 8080 > "$work/server.out" &
server_pid=$!
sleep 0.5

throughput() {  # program -> MB/s of one bulk download
  local start end
  start=$(date +%s.%N)
  ip netns exec "$client" "$1" 198.18.0.1 8080 "$bytes" > /dev/null
  end=$(date +%s.%N)
  echo "$bytes $start $end" | awk '{ printf "%.0f", $1 / ($3 - $2) / 1e6 }'
}
latency() {  # program -> "median p99" of connect times in microseconds
  ip netns exec "$client" "$1" 198.18.0.1 8080 0 --repeat "$connects" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%d %d", v[int(NR * 0.5)], v[int(NR * 0.99)] }'
}

plain=$(throughput "$work/bin/fetch")
read -r plain_median plain_p99 <<< "$(latency "$work/bin/fetch")"

ip netns exec "$client" "$build/host/tey-filter-host" --config "$work/config.plist" --nfqueue 9 \
  --log-level error 2> "$work/filter.err" &
filter_pid=$!
for _ in $(seq 100); do grep -q 'filtering the connections' "$work/filter.err" && break; sleep 0.05; done
allowed=$(throughput "$work/bin/fetch")
watched=$(throughput "$work/Fetcher.app/Contents/MacOS/Fetcher")
read -r filtered_median filtered_p99 <<< "$(latency "$work/bin/fetch")"

echo "bulk TCP, $bytes bytes: unfiltered $plain MB/s; allowed $allowed MB/s; watched $watched MB/s"
awk -v p="$plain" -v a="$allowed" -v w="$watched" \
  'BEGIN { printf "ratios: allowed %.2f of unfiltered (goal 0.95), watched %.2f (goal 0.5)\n", a / p, w / p }'
echo "new-connection latency over $connects connects (us): unfiltered median $plain_median p99 $plain_p99;" \
  "filtered median $filtered_median p99 $filtered_p99;" \
  "added median $((filtered_median - plain_median)) p99 $((filtered_p99 - plain_p99))"
