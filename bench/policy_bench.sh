#!/usr/bin/env bash
# A large administrator's policy on the live filter, in its own network namespace and, where the
# machine has a memory cgroup controller, under a memory limit as the service would run it:
#   - start: the filter started with the policy in place, to the moment it says it blocks them;
#   - change: the policy moved into managed.d of a running filter, to that moment;
#   - the filter's resident memory before, with the policy (bytes per entry), at its peak, after
#     it has answered list, and after the policy is removed again (against before);
#   - list through the control socket: time, lines, and the command's own peak memory;
#   - a policy file too large for a small limit: refused with its size, the filter alive.
# Needs root and a release build:
#   cmake --preset release && cmake --build --preset release && bash bench/policy_bench.sh
# ENTRIES (default 1000000) sets the policy's size; LIMIT_MIB (default 2048) the memory limit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/release}  # BUILD: another build to measure, e.g. one of an earlier commit
entries=${ENTRIES:-1000000}
limit_mib=${LIMIT_MIB:-2048}
host=$build/host/tey-filter-host
ctl=$build/host/tey-filter-ctl
[[ $(id -u) == 0 ]] || { echo "needs root" >&2; exit 77; }
[[ -x $host && -x $ctl ]] || { echo "build the release preset first" >&2; exit 77; }
work=$(mktemp -d)
cgroup=""
filter_pid=""
cleanup() {
  [[ -n $filter_pid ]] && kill "$filter_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [[ -n $cgroup ]]; then
    while read -r pid; do echo "$pid" > "$(dirname "$cgroup")/cgroup.procs"; done \
      < "$cgroup/cgroup.procs" 2>/dev/null || true
    rmdir "$cgroup" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A memory cgroup of our own, v2 or v1, with the limit; none where the machine has neither.
make_cgroup() {
  local bytes=$(( $1 << 20 )) name="tey-bench-policy-$$-$2"
  if grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
    echo +memory > /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null || true
    mkdir "/sys/fs/cgroup/$name" && echo "$bytes" > "/sys/fs/cgroup/$name/memory.max" &&
      echo 0 > "/sys/fs/cgroup/$name/memory.swap.max" && cgroup=/sys/fs/cgroup/$name && return
  fi
  if [[ -e /sys/fs/cgroup/memory/memory.limit_in_bytes ]]; then
    mkdir "/sys/fs/cgroup/memory/$name" &&
      echo "$bytes" > "/sys/fs/cgroup/memory/$name/memory.limit_in_bytes" &&
      { echo "$bytes" > "/sys/fs/cgroup/memory/$name/memory.memsw.limit_in_bytes" || true; } &&
      cgroup=/sys/fs/cgroup/memory/$name && return
  fi
  cgroup=""
}

policy() {  # policy FILE N: N blocks, one a line, as configuration management writes them
  awk -v n="$2" 'BEGIN {
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>";
    print "<key>blocked</key>\n<dict>";
    for (i = 0; i < n; i++) printf "\t<key>org.example.app%07d</key>\n\t<integer>4102444800</integer>\n", i;
    print "</dict>\n</dict>\n</plist>" }' > "$1"
}

now() { date +%s.%N; }
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
wait_line() {  # wait_line TEXT: until the filter's log holds it (60 s at most)
  for _ in $(seq 600); do grep -aq "$1" "$work/err" && return 0; sleep 0.1; done
  echo "the filter never said: $1" >&2; tail -5 "$work/err" >&2; return 1
}

start_filter() {  # start_filter LIMIT_MIB
  make_cgroup "$1" "$RANDOM"
  local join=""
  [[ -n $cgroup ]] && join="echo \$\$ > $cgroup/cgroup.procs;"
  : > "$work/err"
  unshare -n sh -c "$join ip link set lo up; exec $host --config $work/blocklist.plist \
    --nfqueue $(( 20000 + $$ % 10000 )) --state-dir $work/state --control $work/control" \
    > /dev/null 2> "$work/err" &
  filter_pid=$!
}

stop_filter() {
  kill "$filter_pid"; wait "$filter_pid" 2>/dev/null || true; filter_pid=""
  if [[ -n $cgroup ]]; then rmdir "$cgroup" 2>/dev/null || true; cgroup=""; fi
}

mkdir -p "$work/managed.d" "$work/state"
cat > "$work/blocklist.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>blocked</key><dict>
<key>org.example.Editor</key><integer>4102444800</integer>
</dict></dict></plist>
PLIST
policy "$work/policy.plist" "$entries"
bytes=$(stat -c %s "$work/policy.plist")
printf "policy: %d entries, %.1f MiB; memory limit %d MiB\n" "$entries" \
  "$(echo "$bytes / 1048576" | bc -l)" "$limit_mib"

# Start with the policy in place.
cp "$work/policy.plist" "$work/managed.d/policy.plist"
t0=$(now)
start_filter "$limit_mib"
wait_line "Blocked set now has $(( entries + 1 )) app(s)"
t1=$(now)
printf "%-44s %8.2f s\n" "start with the policy, to applied" "$(echo "$t1 - $t0" | bc -l)"
[[ -z $cgroup ]] && echo "(no memory cgroup here: not limited)"
sleep 3
stop_filter

# A running filter takes the policy.
rm "$work/managed.d/policy.plist"
start_filter "$limit_mib"
wait_line "answering requests"
sleep 1
before=$(kib "$filter_pid" VmRSS)
cp "$work/policy.plist" "$work/staged.plist"
t0=$(now)
mv "$work/staged.plist" "$work/managed.d/policy.plist"
wait_line "Blocked set now has $(( entries + 1 )) app(s)"
t1=$(now)
printf "%-44s %8.2f s\n" "policy moved in, to applied" "$(echo "$t1 - $t0" | bc -l)"
sleep 4  # the state of the blocks is written
with=$(kib "$filter_pid" VmRSS)
peak=$(kib "$filter_pid" VmHWM)
printf "%-44s %8d KiB\n" "resident before" "$before"
printf "%-44s %8d KiB (%d bytes an entry)\n" "resident with the policy" "$with" \
  $(( (with - before) * 1024 / entries ))
printf "%-44s %8d KiB (%.1f times the file)\n" "peak resident" "$peak" \
  "$(echo "($peak - $before) * 1024 / $bytes" | bc -l)"

t0=$(now)
/usr/bin/time -f "%M" -o "$work/ctl-peak" "$ctl" --control "$work/control" list > "$work/list"
t1=$(now)
printf "%-44s %8.2f s, %d lines, command %d KiB\n" "list" "$(echo "$t1 - $t0" | bc -l)" \
  "$(wc -l < "$work/list")" "$(cat "$work/ctl-peak")"
t0=$(now)
"$ctl" --control "$work/control" --json list > "$work/list.json"
t1=$(now)
printf "%-44s %8.2f s, %d bytes\n" "list --json" "$(echo "$t1 - $t0" | bc -l)" \
  "$(stat -c %s "$work/list.json")"
printf "%-44s %8d KiB\n" "resident after both lists" "$(kib "$filter_pid" VmRSS)"

rm "$work/managed.d/policy.plist"
wait_line "Blocked set now has 1 app(s)"
sleep 4
after=$(kib "$filter_pid" VmRSS)
printf "%-44s %8d KiB (%+d KiB against before)\n" "resident after the policy is removed" \
  "$after" $(( after - before ))
stop_filter

# Too large for a small limit: refused with its size, and the filter goes on.
rm -f "$work/managed.d/policy.plist"
start_filter 64
wait_line "answering requests"
cp "$work/policy.plist" "$work/staged.plist"
mv "$work/staged.plist" "$work/managed.d/policy.plist"
if [[ -n $cgroup ]]; then
  wait_line "the policy file $work/managed.d/policy.plist is"
  grep -a "<Error> the policy file" "$work/err" | head -1 | cut -c25-
  sleep 2
  if kill -0 "$filter_pid" 2>/dev/null; then echo "64 MiB limit: the filter runs on"; else
    echo "64 MiB limit: the filter died" >&2; exit 1; fi
fi
stop_filter
