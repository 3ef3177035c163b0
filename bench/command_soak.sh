#!/usr/bin/env bash
# Command soak of the live filter: blocks changed through tey-filter-ctl while applications
# churn short exchanges and hold long flows, judged by when the server's kernel received their
# data. Between two network namespaces, three bundled applications and an unbundled tool each
# run a churn (TCP, connected UDP and unconnected UDP in turn, IPv4 and IPv6) and a pair of long
# flows per family (a TCP connection and a connected UDP socket sending every 20 ms, opened
# again after each cut). Every 2-4 s, through the command: com.example.A is blocked for everyone
# and unblocked, com.example.B (run as nobody) gets a block of that user's own and is
# unblocked, com.example.C gets a locked block of 2-4 s that ends on its own. Reports:
#   leaks         receipts of an application while its block is in force: from 5 ms after the
#                 command that began it returned until the unblock command began or the block's
#                 end; with their bytes and the latest one into a block
#   let through   from an unblock's return, or a block's end, to the application's first
#                 receipt: median, p90, max
#   the tool      its exchanges that failed or took over 500 ms (it is never blocked)
#   the command   how long block and unblock took to answer: median, p90, max
# Exits 1 on any leak, 77 where it cannot run (not root, no namespaces).
#   bash bench/command_soak.sh [SECONDS] [BUILD_DIR]      (default 300 s, build/release)
# HOST_ARGS adds options to the filter, e.g. HOST_ARGS=--no-ebpf for the queue path alone;
# KEEP=1 keeps the work folder (receipts, commands, the filter's log) for a closer look.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/netns.sh
seconds=${1:-300}
build=${2:-build/release}
[[ $(id -u) == 0 ]] || { echo "command_soak: needs root"; exit 77; }
id=$$
server=teyms$id client=teymc$id
work=$(mktemp -d)
chmod 755 "$work"
children=()
cleanup() {
  for pid in "${children[@]}" "${server_pid:-}" "${filter_pid:-}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  delete_namespaces
  if [[ -n ${KEEP:-} ]]; then echo "command_soak: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
if ! make_namespaces; then
  echo "command_soak: cannot use network namespaces here: $(cat "$work/why")"
  exit 77
fi

# Each program gets a build ID of its own: the filter knows a bundle's program by it.
program() {  # path, a byte for its build ID
  mkdir -p "$(dirname "$1")"
  cp "$build/host/soak_client" "$1"
  perl -0777 -pi -e "s/(\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0).{20}/\$1 . (\"\\x$2\" x 20)/se" "$1"
  chmod 755 "$1"
}
byte=0
for app in A B C; do
  program "$work/$app.app/Contents/MacOS/$app" "a$((++byte))"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.%s</string></dict></plist>\n' \
    "$app" > "$work/$app.app/Contents/Info.plist"
done
program "$work/bin/tool" b7
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>blocked</key><dict/></dict></plist>\n' \
  > "$work/config.plist"

ip netns exec "$server" "$build/host/receipt_server" 9100 > "$work/receipts" &
server_pid=$!
# shellcheck disable=SC2086 # HOST_ARGS is a list of options
ip netns exec "$client" "$build/host/tey-filter-host" --config "$work/config.plist" --nfqueue 13 \
  --control "$work/control" --state-dir "$work/state" ${HOST_ARGS:-} > "$work/filter.out" \
  2> "$work/filter.err" &
filter_pid=$!
for _ in $(seq 100); do grep -q "answering requests" "$work/filter.err" && break; sleep 0.05; done
grep -q "answering requests" "$work/filter.err" || { cat "$work/filter.err"; exit 1; }
grep -q "listening" "$work/receipts" || sleep 0.3

hosts=198.18.0.1,2001:db8::1
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
start_ns=$(date +%s%N)
for app in A B C tool; do
  exe="$work/$app.app/Contents/MacOS/$app"
  [[ $app == tool ]] && exe="$work/bin/tool"
  runner=()
  [[ $app == B ]] && runner=("${as_nobody[@]}")
  for mode in churn long; do
    ip netns exec "$client" "${runner[@]}" "$exe" "$app" "$hosts" 9100 "$seconds" "$mode" \
      > "$work/$app.$mode" &
    children+=($!)
  done
done

ctl() { "$build/host/tey-filter-ctl" --control "$work/control" --config "$work/config.plist" --json "$@"; }
pause() { local ms=$((RANDOM % 2001 + 2000)); sleep "$((ms / 1000)).$(printf %03d $((ms % 1000)))"; }
end_ns=$((start_ns + seconds * 1000000000))
# One line per command: "APP BEGAN_NS RETURNED_NS block|unblock|locked [UNTIL_NS]".
toggle() {  # app, the block command's extra words
  local app=$1; shift
  while (( $(date +%s%N) < end_ns - 5000000000 )); do
    pause
    local began; began=$(date +%s%N)
    ctl block "com.example.$app" --force "$@" > /dev/null || echo "command_soak: block failed" >&2
    echo "$app $began $(date +%s%N) block" >> "$work/commands.$app"
    pause
    began=$(date +%s%N)
    ctl unblock "com.example.$app" > /dev/null || echo "command_soak: unblock failed" >&2
    echo "$app $began $(date +%s%N) unblock" >> "$work/commands.$app"
  done
}
locked() {
  while (( $(date +%s%N) < end_ns - 5000000000 )); do
    pause
    local began answer until; began=$(date +%s%N)
    answer=$(ctl block com.example.C --force --locked --for "$((RANDOM % 3 + 2))s") ||
      echo "command_soak: locked block failed" >&2
    local returned; returned=$(date +%s%N)
    until=$(grep -o '"until":[0-9.]*' <<< "$answer" | cut -d: -f2)
    echo "C $began $returned locked $(awk -v u="$until" 'BEGIN { printf "%.0f", u * 1e9 }')" \
      >> "$work/commands.C"
    sleep "$(awk -v u="$until" -v n="$(date +%s%N)" 'BEGIN { s = u - n / 1e9; print (s > 0 ? s : 0) }')"
  done
}
toggle A --for 1h &
toggle_a=$!
toggle B --for 1h --user nobody &
toggle_b=$!
locked &
toggle_c=$!
wait "$toggle_a" "$toggle_b" "$toggle_c" || true
for pid in "${children[@]}"; do wait "$pid" || true; done
children=()
kill "$server_pid" && wait "$server_pid" || true
read -r -a stat < "/proc/$filter_pid/stat"
rss=$(awk '/VmRSS/ { print $2 }' "/proc/$filter_pid/status")
cpu_ms=$(( (stat[13] + stat[14]) * 1000 / $(getconf CLK_TCK) ))
cat "$work"/commands.* > "$work/commands"
sort -n -k1,1 "$work/receipts" > "$work/receipts.sorted"

awk -v seconds="$seconds" -v rss="$rss" -v cpu="$cpu_ms" '
  function sortInto(a, n,   i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
  function figures(a, n,   m) { if (n == 0) return "none"; sortInto(a, n); return sprintf("median %.1f ms, p90 %.1f ms, max %.1f ms (%d)", a[int((n + 1) / 2)], a[int(n * 0.9 + 0.999)], a[n], n) }
  FILENAME ~ /commands$/ {
    app = $1
    took[++tookN] = ($3 - $2) / 1e6
    if ($4 == "block" || $4 == "locked") { k = ++blocks[app]; from[app, k] = $3 + 5e6; to[app, k] = $4 == "locked" ? $5 : 9e18
      if ($4 == "locked") { ends[++endN] = $5; endApp[endN] = app } }
    else { to[app, blocks[app]] = $2; ends[++endN] = $3; endApp[endN] = app; unblocks++ }
    next }
  FILENAME ~ /receipts.sorted$/ {
    if ($1 !~ /^[0-9]+$/) next
    app = $2; t = $1
    # In time order: the block each receipt may fall in only moves on.
    while (cur[app] < blocks[app] && from[app, cur[app] + 1] <= t) cur[app]++
    k = cur[app]
    if (k >= 1 && t < to[app, k]) { leaks++; leakBytes += $4; into = (t - from[app, k] + 5e6) / 1e6; if (into > deepest) deepest = into
      if (leaks <= 5) printf "  leak: %s %s (%s), %.1f ms after the command returned\n", app, $3, $5, into > "/dev/stderr" }
    n = ++seen[app]; at[app, n] = t
    next }
  FILENAME ~ /tool.churn$/ {
    tools++
    if ($4 != "ok" || $2 - $1 > 500) { bad++; if (bad <= 5) printf "  the tool: %s %s %s, %d ms\n", $3, $4, $5, $2 - $1 > "/dev/stderr" }
    next }
  END {
    # The first receipt after each end: the receipts of an application come in time order.
    for (e = 1; e <= endN; e++) {
      app = endApp[e]; lo = 1; hi = seen[app] + 1
      while (lo < hi) { mid = int((lo + hi) / 2); if (at[app, mid] < ends[e]) lo = mid + 1; else hi = mid }
      if (lo <= seen[app]) through[++throughN] = (at[app, lo] - ends[e]) / 1e6
    }
    printf "command soak: %d s, %d blocks (%d unblocked, %d ended), receipts: A %d, B %d, C %d, the tool %d\n", seconds, blocks["A"] + blocks["B"] + blocks["C"], unblocks, endN - unblocks, seen["A"], seen["B"], seen["C"], seen["tool"]
    printf "  leaks: %d receipts (%d bytes) while a block was in force; the latest %.1f ms into one\n", leaks, leakBytes, deepest
    printf "  let through after an unblock or an end: %s\n", figures(through, throughN)
    printf "  the tool: %d exchanges, %d failed or took over 500 ms\n", tools, bad
    printf "  the command answered: %s\n", figures(took, tookN)
    printf "  the filter: %d KiB resident at the end, %.1f%% of a core\n", rss, cpu / seconds / 10
    exit leaks > 0 ? 1 : 0
  }' "$work/commands" "$work/receipts.sorted" "$work/tool.churn"
