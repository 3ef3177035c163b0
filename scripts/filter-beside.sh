#!/usr/bin/env bash
# Runs a command while a second filter filters a network namespace of its own beside it, as a
# container or a second instance on the same machine would: its own eBPF program on the same
# cgroup root, the same queue number (7, as the live tests use) in its own namespace, blocks of
# its own and traffic of its own. Neither filter may decide the other's traffic:
#   beside      a blocked application whose every exchange must fail, another whose block
#               is toggled every 2 s, and an unbundled tool whose every exchange must pass,
#               each churning TCP and UDP exchanges over IPv4 and IPv6; the blocked
#               application sending datagrams from new sockets (RATE a second, default 200);
#               and a program started there about 100 times a second
#   here        the command, e.g. the live tests:
#     bash scripts/filter-beside.sh -- ctest --test-dir build/debug -L live --repeat until-fail:5
#   (the live tests' own namespaces are made per test run, so the names never meet)
# Prints what the filter beside saw (leaks: exchanges of its blocked application that passed;
# wrong refusals: the tool's exchanges that were refused) and exits with the command's status,
# or 1 if it passed but the filter beside leaked or refused wrongly; 77 where it cannot run.
# BUILD (default build/debug) is the build whose filter and programs run beside; HOST_ARGS
# adds options to that filter (HOST_ARGS=--no-ebpf).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/netns.sh
[[ ${1:-} == -- ]] && shift
(($# > 0)) || { echo "usage: $0 [--] COMMAND..." >&2; exit 2; }
build=${BUILD:-build/debug}
[[ $(id -u) == 0 ]] || { echo "filter-beside: needs root" >&2; exit 77; }
[[ -x $build/host/tey-filter-host ]] || { echo "filter-beside: no $build/host/tey-filter-host" >&2; exit 2; }
id=$$
server=teyxs$id client=teyxc$id
work=$(mktemp -d /tmp/tey-beside-XXXXXX)
pids=()
cleanup() {
  # Each loop first, then what it started last.
  for pid in "${pids[@]}"; do
    children=$(pgrep -P "$pid" || true)
    kill "$pid" 2>/dev/null || true
    for child in $children; do kill "$child" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  delete_namespaces
  rm -rf "$work"
}
trap cleanup EXIT
if ! make_namespaces; then
  echo "filter-beside: cannot use network namespaces here: $(cat "$work/why")" >&2
  exit 77
fi

# Two bundles and a tool, from the same program as the live tests' own; the same bundle
# identifier as theirs, so that a verdict that crossed over would show on either side.
for app in Fetcher Toggled; do
  mkdir -p "$work/$app.app/Contents/MacOS"
  cp "$build/host/fetch" "$work/$app.app/Contents/MacOS/$app"
  # A build ID of its own each, as two builds would have: the filter knows a bundle's program
  # by its build ID wherever it runs.
  byte=$([[ $app == Fetcher ]] && echo a5 || echo b6)
  perl -0777 -pi -e 's/(\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0).{20}/$1 . ("\x'"$byte"'" x 20)/se' \
    "$work/$app.app/Contents/MacOS/$app"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.%s</string></dict></plist>\n' \
    "$app" > "$work/$app.app/Contents/Info.plist"
done
mkdir -p "$work/bin"
cp "$build/host/fetch" "$work/bin/fetch"
config() {  # block|unblock: com.example.Toggled's block; com.example.Fetcher's always holds
  local entry=""
  [[ $1 == block ]] && entry="<key>com.example.Toggled</key><integer>4102444800</integer>"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>blocked</key><dict><key>com.example.Fetcher</key><integer>4102444800</integer>%s</dict></dict></plist>\n' \
    "$entry" > "$work/config.tmp"
  mv "$work/config.tmp" "$work/config.plist"
}
config unblock

ip netns exec "$server" "$build/host/bulk_server" 8080 > "$work/server.out" &
pids+=($!)
# shellcheck disable=SC2086 # HOST_ARGS is a list of options
ip netns exec "$client" "$build/host/tey-filter-host" --config "$work/config.plist" --nfqueue 7 \
  ${HOST_ARGS:-} > /dev/null 2> "$work/filter.err" &
filter_pid=$!
pids+=($filter_pid)
for _ in $(seq 200); do grep -q "filtering the connections" "$work/filter.err" && break; sleep 0.05; done
if ! grep -q "filtering the connections" "$work/filter.err"; then
  echo "filter-beside: the filter beside did not start:" >&2
  cat "$work/filter.err" >&2
  exit 1
fi
grep -q "listening" "$work/server.out" || sleep 0.3

touch "$work/blocked.out" "$work/toggled.out" "$work/tool.out" "$work/datagrams.out"
# Each churns in a loop of its own until the command ends: a line per exchange.
churn() {  # program output
  ip netns exec "$client" sh -c 'while :; do "$0" 198.18.0.1,2001:db8::1 8080 4000 --churn 5; done' \
    "$1" >> "$2" 2>/dev/null &
  pids+=($!)
}
churn "$work/Fetcher.app/Contents/MacOS/Fetcher" "$work/blocked.out"
churn "$work/Toggled.app/Contents/MacOS/Toggled" "$work/toggled.out"
churn "$work/bin/fetch" "$work/tool.out"
ip netns exec "$client" sh -c 'while :; do "$0" 198.18.0.1 8080 0 --udp --flood-connects 2 --rate "$1"; done' \
  "$work/Fetcher.app/Contents/MacOS/Fetcher" "${RATE:-200}" >> "$work/datagrams.out" 2>/dev/null &
pids+=($!)
# Programs started there, as a container's or another filter's tests start them.
ip netns exec "$client" sh -c 'while :; do "$0" --exe > /dev/null; sleep 0.01; done' "$work/bin/fetch" &
pids+=($!)
(
  state=unblock
  while :; do
    sleep 2
    state=$([[ $state == block ]] && echo unblock || echo block)
    config "$state"
  done
) &
pids+=($!)

status=0
"$@" || status=$?

kill -0 "$filter_pid" 2>/dev/null || { echo "filter-beside: the filter beside died" >&2; status=1; }
# The blocked application's datagrams: "attempts N ok ECHOES sent M ...", echoes must be 0.
summary=$(awk '
  FILENAME ~ /blocked.out$/ { blocked++; if ($4 == "ok") leaks++; next }
  FILENAME ~ /tool.out$/ { tools++; if ($4 == "error") { if ($5 == "timeout" || $5 == "ETIMEDOUT") timeouts++; else wrong++ } next }
  FILENAME ~ /toggled.out$/ { toggled++; next }
  FILENAME ~ /datagrams.out$/ && $1 == "attempts" { sent += $2; echoes += $4; next }
  END {
    printf "filter beside: %d exchanges of its blocked application, %d of the toggled one, %d of the tool, %d datagrams of the blocked one\n", blocked, toggled, tools, sent
    printf "  leaks: %d exchanges, %d datagram echoes   wrong refusals: %d   timeouts: %d\n", leaks, echoes, wrong, timeouts
    exit (leaks + echoes + wrong > 0) ? 1 : 0
  }' "$work/blocked.out" "$work/toggled.out" "$work/tool.out" "$work/datagrams.out") || {
  ((status != 0)) || status=1
}
echo "$summary"
exit "$status"
