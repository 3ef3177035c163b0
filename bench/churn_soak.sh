#!/usr/bin/env bash
# Churn soak of the live filter: between two network namespaces, a bundled application and an
# unbundled tool open one short TCP or UDP exchange after another (IPv4 and IPv6), while the
# block list blocks and unblocks the application every 1.5 s. Reports:
#   leaks            exchanges of the application that succeeded although they began more than
#                    100 ms after its block began and ended before its unblock began (one that
#                    overlaps the unblock may rightly be let through once the unblock is read)
#   wrong refusals   exchanges that failed although they began and ended in an unblocked time
#                    (more than 100 ms after the unblock), and every failure of the tool, each
#                    with its name; timeouts (an allowed packet lost) are counted apart
#   RSS slope        of the filter, KiB a minute (least squares, after a 10 s warm-up)
#   CPU share        the filter's CPU time over the run's wall time
#   cuts             with CLIENTS: per block and application client, ms from the block to its
#                    first refused exchange (median, p99, max)
# Exits 1 on any leak, wrong refusal or timeout, 77 where it cannot run (not root, no namespaces).
#   bash bench/churn_soak.sh [SECONDS] [BUILD_DIR]      (default 600 s, build/release)
# HOST_ARGS adds options to the filter, e.g. HOST_ARGS=--no-ebpf for owners from /proc alone.
# CLIENTS=N runs N clients instead (the odd ones the application, the even ones the tool), each
# about 90 exchanges a second (RATE), and toggles the block every 2 to 4 s.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/netns.sh
seconds=${1:-600}
build=${2:-build/release}
[[ $(id -u) == 0 ]] || { echo "churn_soak: needs root"; exit 77; }
id=$$
server=teyss$id client=teysc$id
work=$(mktemp -d)
cleanup() {
  kill "${filter_pid:-}" "${server_pid:-}" "${client_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  delete_namespaces
  leave_own_cgroup
  rm -rf "$work"
}
trap cleanup EXIT
# The application and the tool stand for a user's programs, never a system service's.
if ! enter_own_cgroup; then
  echo "churn_soak: $(cat "$work/why")"
  exit 77
fi
if ! make_namespaces; then
  echo "churn_soak: cannot use network namespaces here: $(cat "$work/why")"
  exit 77
fi

mkdir -p "$work/Fetcher.app/Contents/MacOS" "$work/bin"
cp "$build/host/fetch" "$work/Fetcher.app/Contents/MacOS/Fetcher"
cp "$build/host/fetch" "$work/bin/fetch"
# The application and the tool are two programs, as two builds would be: the application gets a
# build ID of its own (the filter knows a bundle's program by its build ID wherever it runs).
perl -0777 -pi -e 's/(\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0).{20}/$1 . ("\xa5" x 20)/se' \
  "$work/Fetcher.app/Contents/MacOS/Fetcher"
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.Fetcher</string></dict></plist>\n' \
  > "$work/Fetcher.app/Contents/Info.plist"
config() {  # block|unblock: the list, written elsewhere and moved into place
  local entry=""
  [[ $1 == block ]] && entry="<key>com.example.Fetcher</key><integer>4102444800</integer>"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>blocked</key><dict>%s<key>com.example.Other</key><integer>4102444800</integer></dict></dict></plist>\n' \
    "$entry" > "$work/config.tmp"
  mv "$work/config.tmp" "$work/config.plist"
}
config unblock

ip netns exec "$server" "$build/host/bulk_server" 8080 > "$work/server.out" &
server_pid=$!
# shellcheck disable=SC2086 # HOST_ARGS is a list of options
ip netns exec "$client" "$build/host/tey-filter-host" --config "$work/config.plist" --nfqueue 11 \
  ${HOST_ARGS:-} 2> "$work/filter.err" &
filter_pid=$!
for _ in $(seq 100); do grep -q "filtering the connections" "$work/filter.err" && break; sleep 0.05; done
grep -q "filtering the connections" "$work/filter.err" || { cat "$work/filter.err"; exit 1; }
sleep 0.3

now_ms() { date +%s%3N; }
hosts=198.18.0.1,2001:db8::1
clients=${CLIENTS:-0}
client_pids=()
if ((clients > 0)); then
  for ((i = 1; i <= clients; i++)); do
    if ((i % 2 == 1)); then
      program=$work/Fetcher.app/Contents/MacOS/Fetcher out=$work/app$i.out
    else
      program=$work/bin/fetch out=$work/tool$i.out
    fi
    ip netns exec "$client" "$program" "$hosts" 8080 4000 --churn "$seconds" \
      --rate "${RATE:-90}" > "$out" &
    client_pids+=($!)
  done
else
  ip netns exec "$client" "$work/Fetcher.app/Contents/MacOS/Fetcher" "$hosts" 8080 4000 \
    --churn "$seconds" > "$work/app.out" &
  client_pids+=($!)
  ip netns exec "$client" "$work/bin/fetch" "$hosts" 8080 4000 --churn "$seconds" > "$work/tool.out" &
  client_pids+=($!)
fi
next_gap() {  # ms to the next change of the block
  if ((clients > 0)); then echo $((2000 + RANDOM % 2001)); else echo 1500; fi
}

clk=$(getconf CLK_TCK)
start_ms=$(now_ms)
end_ms=$((start_ms + seconds * 1000))
state=unblock
next_toggle=$((start_ms + $(next_gap)))
next_sample=$start_ms
: > "$work/toggles" ; : > "$work/samples"
echo "$start_ms $start_ms unblock" >> "$work/toggles"
read -r -a stat < "/proc/$filter_pid/stat"
cpu_start=$((stat[13] + stat[14]))
while (( $(now_ms) < end_ms )); do
  now=$(now_ms)
  if (( now >= next_toggle )); then
    state=$([[ $state == block ]] && echo unblock || echo block)
    # A change may act from the moment the file is moved, and surely once that is done.
    before=$(now_ms)
    config "$state"
    echo "$before $(now_ms) $state" >> "$work/toggles"
    next_toggle=$((now + $(next_gap)))
  fi
  if (( now >= next_sample )); then
    echo "$now $(awk '/VmRSS/ { print $2 }' "/proc/$filter_pid/status")" >> "$work/samples"
    next_sample=$((now + 2000))
  fi
  sleep 0.05
done
wait "${client_pids[@]}" || true
read -r -a stat < "/proc/$filter_pid/stat"
cpu_end=$((stat[13] + stat[14]))
wall_ms=$(( $(now_ms) - start_ms ))

awk -v margin=100 -v warm="$((start_ms + 10000))" -v cpu="$(( (cpu_end - cpu_start) * 1000 / clk ))" \
    -v wall="$wall_ms" -v seconds="$seconds" '
  FILENAME ~ /toggles$/ { t[++n] = $1; done[n] = $2; s[n] = $3; next }
  FILENAME ~ /samples$/ { if ($1 >= warm) { k++; x = ($1 - warm) / 60000; sx += x; sy += $2; sxx += x * x; sxy += x * $2 }
                          rss = $2; next }
  # Each client writes its lines in time order: a cursor for starts and one for ends, per file.
  function stateAt(ms, which) { while (at[which] < n && t[at[which] + 1] <= ms) at[which]++; return at[which] < 1 ? 1 : at[which] }
  FNR == 1 { at[1] = 0; at[2] = 0 }
  FILENAME ~ /app[0-9]*\.out$/ {
    apps++
    # The first refused exchange of each client after each block began: the cut.
    i = stateAt($1, 1)
    if (s[i] == "block" && $4 == "error" && !((FILENAME, i) in cut)) {
      cut[FILENAME, i] = 1; cuts[++ncuts] = $1 - t[i] }
    j = stateAt($2, 2)
    if ($4 == "ok" && s[i] == "block" && i == j && $1 >= done[i] + margin) {
      leaks++; if (leaks <= 5) printf "  leak: %s %s, %d ms after the block, %d ms long\n", $3, $4, $1 - t[i], $2 - $1 > "/dev/stderr" }
    if ($4 == "error" && s[i] == "unblock" && i == j && $1 >= done[i] + margin) {
      if ($5 == "timeout" || $5 == "ETIMEDOUT") timeouts++; else wrong++; if (wrong + timeouts <= 5) printf "  failure of the application: %s %s, %d ms after the unblock, %d ms long\n", $3, $5, $1 - t[i], $2 - $1 > "/dev/stderr" }
    next }
  FILENAME ~ /tool[0-9]*\.out$/ { tools++; if ($4 == "error") { if ($5 == "timeout" || $5 == "ETIMEDOUT") timeouts++; else wrong++; if (wrong + timeouts <= 5) printf "  failure of the tool: %s %s at %d ms, %d ms long\n", $3, $5, $1 - t[1], $2 - $1 > "/dev/stderr" } next }
  END {
    slope = (k > 1 && k * sxx - sx * sx != 0) ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0
    printf "churn soak: %d s, %d exchanges (%.0f a minute), %d block changes\n", seconds, apps + tools, (apps + tools) * 60000 / wall, n - 1
    printf "  leaks: %d   wrong refusals: %d   timeouts where nothing was blocked: %d\n", leaks, wrong, timeouts
    printf "  filter RSS: %d KiB at the end, slope %+.1f KiB a minute\n", rss, slope
    printf "  filter CPU: %.1f%% of the wall time\n", 100 * cpu / wall
    if (ncuts > 0) {
      for (i = 2; i <= ncuts; i++) {  # insertion sort: mawk has no asort
        v = cuts[i]; for (j = i - 1; j >= 1 && cuts[j] > v; j--) cuts[j + 1] = cuts[j]; cuts[j + 1] = v }
      printf "  cuts: %d, block to first refusal median %d ms, p99 %d ms, max %d ms\n", ncuts,
        cuts[int((ncuts + 1) / 2)], cuts[int(ncuts * 0.99 + 0.999)], cuts[ncuts]
    }
    exit (leaks + wrong + timeouts > 0) ? 1 : 0
  }' "$work/toggles" "$work/samples" "$work"/app*.out "$work"/tool*.out
