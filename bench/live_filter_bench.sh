#!/usr/bin/env bash
# The live filter on real traffic between two network namespaces, in one table: bulk TCP
# throughput unfiltered, allowed and watched; the filter's CPU time while a watched download
# runs; the added connect latency of a process the filter knows already and of one it meets
# for the first time; the time from a configuration change to the cut of an idle and of a busy
# connection; a blocked application flooding connects at 20,000 and 50,000 a second for 5 s
# and sending datagrams (each from a new socket) at those rates (how many got through, the
# filter's CPU, and whether an allowed program connecting beside it lost any); a blocked
# application new to the filter sending datagrams from sockets it closes at once, right after an
# allowed program's datagram flood (how many arrived, how soon the queue was empty); and how near
# its end a block stops refusing. Then what new processes and programs cost: the first contact
# (mean, p90, p99) of processes started from a launcher (one fork and exec) and through "ip netns
# exec" (two execs), the first connect of programs never seen before (copies with build IDs of
# their own) and the filter's CPU for each; the filter's CPU at rest, during blocked floods while
# other programs exec elsewhere, and while a build runs in another namespace. Needs root and a
# release build:
#   cmake --preset release && cmake --build --preset release && bash bench/live_filter_bench.sh
# This build is measured twice: with its eBPF program ("kernel": socket owners and the kernel's
# verdicts at connect) and with /proc alone (--no-ebpf, every connect queued).
# OLD_HOST=path/to/an/older/tey-filter-host adds its column ("old"), measured in the same run.
# Shorter runs: FIRST_CONTACTS (300), NEW_PROGRAMS (100), REST_SECONDS (10), REST_AFTER (2),
# MAKE_JOBS ($(nproc)), MAKE_DIR (a folder whose "make" is timed instead of 400 small C files),
# COSTS_ONLY=1 (only the unfiltered figures and the costs of new processes, rest and load),
# FRESH_ONLY=1 (only a fresh blocked program during an allowed flood).
# USAGE_COMPARE=1: only the watched throughput, the filter's CPU share over it and the connect
# latency, with the usage ledger on (writing to a state folder) and off (--no-usage), in turns
# in one run, and the ratios of on to off (ROUNDS, 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/netns.sh
build=build/release
bytes=${BYTES:-2147483648}
connects=${CONNECTS:-2000}
trials=${TRIALS:-20}
id=$$
server=teybs$id client=teybc$id
# A folder of its own inside the temporary one: the filter watches its configuration's folder's
# parent, which is then not /tmp, where others' builds make files all the time.
top=$(mktemp -d)
work=$top/bench
mkdir "$work"
cgroup=""
cleanup() {
  kill "${filter_pid:-}" "${server_pid:-}" "${counted_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  delete_namespaces
  if [[ -n $cgroup ]]; then
    while read -r pid; do echo "$pid" > "$cgroup_root/cgroup.procs"; done < "$cgroup/cgroup.procs" || true
    rmdir "$cgroup" "$(dirname "$cgroup")" "$(dirname "$(dirname "$cgroup")")" 2>/dev/null || true
  fi
  rm -rf "$top"
}
trap cleanup EXIT
make_namespaces || { cat "$work/why"; exit 1; }

# The watched application is a bundle the filter knows; the allowed one is a program run as a
# system service (in system.slice), which is exempt.
mkdir -p "$work/Fetcher.app/Contents/MacOS" "$work/bin"
cp "$build/host/fetch" "$work/Fetcher.app/Contents/MacOS/Fetcher"
cp "$build/host/fetch" "$work/bin/fetch"
# The flooder of the rows below is a user's program of its own, no copy of the application's
# (the filter knows a program by its build ID wherever it runs).
perl -0777 -pe 's/(\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0).{20}/$1 . ("\x5a" x 20)/se' \
  "$build/host/fetch" > "$work/bin/flooder"
chmod +x "$work/bin/flooder"
app=$work/Fetcher.app/Contents/MacOS/Fetcher
printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.Fetcher</string></dict></plist>\n' \
  > "$work/Fetcher.app/Contents/Info.plist"
config() {  # [blocked [END]] -> the configuration file, replaced at once
  local entry=""
  [[ ${1:-} == blocked ]] && entry="<key>com.example.Fetcher</key><real>${2:-4102444800}</real>"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>blocked</key><dict>%s<key>com.example.Other</key><integer>4102444800</integer></dict></dict></plist>\n' \
    "$entry" > "$work/config.tmp"
  mv "$work/config.tmp" "$work/config.plist"
}
config
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
if [[ -n $cgroup_root ]] && mkdir -p "$cgroup_root/teybench$id.slice/system.slice/bench.service" 2>/dev/null; then
  cgroup=$cgroup_root/teybench$id.slice/system.slice/bench.service
fi

ip netns exec "$server" "$build/host/bulk_server" 8080 > "$work/server.out" &
server_pid=$!
# A second server, whose datagrams the server's firewall counts as they arrive.
ip netns exec "$server" "$build/host/bulk_server" 8081 > /dev/null &
counted_pid=$!
ip netns exec "$server" iptables -w -A INPUT -p udp --dport 8081 -j ACCEPT
sleep 0.5

in_client() { ip netns exec "$client" "$@"; }
as_service() {  # runs a command in the client namespace as a system service, where there is one
  if [[ -n $cgroup ]]; then
    sh -c 'procs=$1; shift; echo $$ > "$procs" && exec ip netns exec "$@"' sh \
      "$cgroup/cgroup.procs" "$client" "$@"
  else
    in_client "$@"
  fi
}
now_us() { date +%s%6N; }
once() {  # command... -> MB/s of one bulk download
  local start end
  start=$(now_us)
  "$@" 198.18.0.1 8080 "$bytes" > /dev/null
  end=$(now_us)
  awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", b / (e - s) }'
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
latency() {  # program -> "median p99" of connect times in microseconds
  in_client "$1" 198.18.0.1 8080 0 --repeat "$connects" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%d %d", v[int(NR * 0.5)], v[int(NR * 0.99)] }'
}
first_contact() {  # program -> median connect time in microseconds of processes new to the filter
  # One shell in the namespace starts each, as a launcher would (fork and one exec; "ip netns
  # exec" would exec twice).
  local times
  times=$(in_client sh -c 'i=0; while [ $i -lt "$1" ]; do "$0" 198.18.0.1 8080 0 --repeat 1; i=$((i + 1)); done' \
    "$1" "${FIRST_CONTACTS:-300}")
  median $times
}
stats() {  # -> "mean p90 p99" of the numbers on standard input
  sort -n | awk '{ v[NR] = $1; t += $1 } END {
    i90 = int(NR * 0.9 + 0.999); i99 = int(NR * 0.99 + 0.999)
    printf "%d %d %d", t / NR, v[i90 < 1 ? 1 : i90], v[i99 < 1 ? 1 : i99] }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
cpu_ns() {  # pid -> nanoseconds on a CPU so far, all its threads
  cat /proc/"$1"/task/*/schedstat 2> /dev/null | awk '{ t += $1 } END { printf "%.0f", t }'
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
wakes() {  # pid -> context switches so far, all its threads: how often it woke
  cat /proc/"$1"/task/*/status 2> /dev/null | awk '/ctxt_switches/ { t += $2 } END { printf "%.0f", t }'
}
launched() {  # count program -> connect times (us) of processes a launcher started, one a line
  in_client sh -c 'i=0; while [ $i -lt "$1" ]; do "$0" 198.18.0.1 8080 0 --repeat 1; i=$((i + 1)); done' \
    "$2" "$1"
}
double_exec() {  # count program -> the same, each started through "ip netns exec" (two execs)
  local i
  for ((i = 0; i < $1; i++)); do in_client "$2" 198.18.0.1 8080 0 --repeat 1; done
}
# Programs never seen before: copies of the application's program, each with a build ID of its
# own, so that nothing known of one says anything of the next.
make_programs() {  # count
  local i note
  mkdir -p "$work/new"
  for ((i = 0; i < $1; i++)); do
    note=$work/new/note
    # An ELF note: name size 4, descriptor size 20, type 3 (NT_GNU_BUILD_ID), "GNU", the ID.
    { printf '\x04\x00\x00\x00\x14\x00\x00\x00\x03\x00\x00\x00GNU\x00'
      printf '%040x' "$((id * 100000 + i))" | xxd -r -p; } > "$note"
    objcopy --update-section .note.gnu.build-id="$note" "$build/host/fetch" \
      "$work/Fetcher.app/Contents/MacOS/New$i"
  done
  rm -f "$work/new/note"
}
new_programs() {  # count -> connect times (us) of each program's first process, one a line
  in_client sh -c 'i=0; while [ $i -lt "$1" ]; do "$0$i" 198.18.0.1 8080 0 --repeat 1; i=$((i + 1)); done' \
    "$work/Fetcher.app/Contents/MacOS/New" "$1"
}
# Other programs' execs in the server's namespace, a few thousand a second, until stopped.
start_execs() {
  exec_pids=()
  local i
  for i in 1 2; do
    ip netns exec "$server" sh -c 'while :; do /bin/true; done' &
    exec_pids+=($!)
  done
}
stop_execs() { kill "${exec_pids[@]}" 2> /dev/null || true; wait "${exec_pids[@]}" 2> /dev/null || true; }
# A build in the server's namespace (no network there for it): MAKE_DIR's, or 400 small C files.
make_tree() {
  if [[ -n ${MAKE_DIR:-} ]]; then echo "$MAKE_DIR"; return; fi
  local tree=$work/tree i
  if [[ ! -d $tree ]]; then
    mkdir -p "$tree"
    for ((i = 0; i < 400; i++)); do
      printf 'int f%d(int x) { return x * %d + %d; }\n' "$i" "$i" "$((i * 7))" > "$tree/f$i.c"
    done
    printf 'objects := $(patsubst %%.c,%%.o,$(wildcard *.c))\nall: $(objects)\n%%.o: %%.c\n\t$(CC) -O2 -c $< -o $@\nclean:\n\trm -f *.o\n' \
      > "$tree/Makefile"
  fi
  echo "$tree"
}
share_over() {  # pid command... -> the pid's CPU share (%) while the command ran
  local pid=$1 c0 c1 t0 t1
  c0=$(cpu_ns "$pid") t0=$(now_us)
  "${@:2}" > /dev/null 2>&1 || true
  c1=$(cpu_ns "$pid") t1=$(now_us)
  awk -v c="$((c1 - c0))" -v w="$((t1 - t0))" 'BEGIN { printf "%.2f%%", 100 * c / 1000 / w }'
}
# What new processes and programs cost, and the filter at rest and under others' load.
costs() {  # label
  local label=$1 c0 c1 w0 w1 t0 t1 tree
  config
  sleep 0.3
  read -r result[$label,fcmean] result[$label,fcp90] result[$label,fcp99] <<< \
    "$(launched "${FIRST_CONTACTS:-300}" "$app" | stats)"
  read -r result[$label,dxmean] result[$label,dxp90] result[$label,dxp99] <<< \
    "$(double_exec "${FIRST_CONTACTS:-300}" "$app" | stats)"
  c0=$(cpu_ns "$filter_pid")
  read -r result[$label,npmean] result[$label,npp90] result[$label,npp99] <<< \
    "$(new_programs "${NEW_PROGRAMS:-100}" | stats)"
  c1=$(cpu_ns "$filter_pid")
  result[$label,npcpu]=$(awk -v c="$((c1 - c0))" -v n="${NEW_PROGRAMS:-100}" \
    'BEGIN { printf "%.2f", c / 1e6 / n }')
  # Rest: nothing moves in the client's namespace, REST_AFTER seconds after the last connection
  # (a watched connection's remains, TIME_WAIT, are watched until they go, up to a minute).
  sleep "${REST_AFTER:-2}"
  c0=$(cpu_ns "$filter_pid") w0=$(wakes "$filter_pid") t0=$(now_us)
  sleep "${REST_SECONDS:-10}"
  c1=$(cpu_ns "$filter_pid") w1=$(wakes "$filter_pid") t1=$(now_us)
  result[$label,rest]=$(awk -v c="$((c1 - c0))" -v w="$((t1 - t0))" 'BEGIN { printf "%.3f%%", 100 * c / 1000 / w }')
  result[$label,restwakes]=$(awk -v n="$((w1 - w0))" -v w="$((t1 - t0))" 'BEGIN { printf "%.1f", n / (w / 1e6) }')
  result[$label,rssrest]=$(rss_kib "$filter_pid")
  # Blocked floods while other programs exec in another namespace.
  start_execs
  read -r _ result[$label,busytcp] _ <<< "$(flood 20000)"
  read -r _ result[$label,busyudp] _ <<< "$(flood 20000 --udp)"
  stop_execs
  result[$label,rssflood]=$(rss_kib "$filter_pid")
  tree=$(make_tree)
  ip netns exec "$server" make -s -C "$tree" clean > /dev/null 2>&1 || true
  result[$label,make]=$(share_over "$filter_pid" ip netns exec "$server" \
    make -s -C "$tree" -j"${MAKE_JOBS:-$(nproc)}")
}
# Milliseconds from a configuration change to the cut, as the application saw it: median and max.
cut_times() {  # idle|busy
  local times=() i out t0 cut
  for ((i = 0; i < trials; i++)); do
    config
    sleep 0.3  # the unblocked list is read
    if [[ $1 == idle ]]; then
      ip netns exec "$client" "$app" 198.18.0.1 8080 1000 0 --idle 20000 > "$work/cut.out" &
      for _ in $(seq 200); do grep -q connected "$work/cut.out" && break; sleep 0.01; done
    else
      # 64 MiB at 16 KiB a millisecond: four seconds of steady traffic.
      ip netns exec "$client" "$app" 198.18.0.1 8080 67108864 16 > "$work/cut.out" &
      sleep 0.3
    fi
    t0=$(now_us)
    config blocked
    wait $! || true
    out=$(cat "$work/cut.out")
    cut=$(sed -n 's/.* at \([0-9]*\)$/\1/p' <<< "$out")
    if [[ -z $cut ]]; then
      echo "cut_times: the connection was not cut: $out" >&2
      times+=(99999)
    else
      times+=($(((cut - t0) / 1000)))
    fi
  done
  config
  printf '%s\n' "${times[@]}" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%d %d", v[int((NR + 1) / 2)], v[NR] }'
}

# A blocked application's connect flood at a rate, the filter running: "through/attempts",
# the filter's CPU share over it, and the failures of an allowed program beside it.
flood() {  # rate [--udp] -> "through/attempts share failed"
  local out beside cpu0 cpu1 start end hz
  hz=$(getconf CLK_TCK)
  config blocked
  sleep 0.3
  # The application is known blocked after its first connect, as it would be after its first
  # minute; the flood is what comes after.
  in_client "$app" 198.18.0.1 8080 0 > /dev/null || true
  as_service "$work/bin/fetch" 198.18.0.1 8080 0 --flood-connects 5 --rate 200 > "$work/beside.out" &
  local beside_pid=$!
  cpu0=$(cpu_ticks "$filter_pid")
  start=$(now_us)
  out=$(in_client "$app" 198.18.0.1 8080 0 --flood-connects 5 --rate "$1" "${@:2}")
  end=$(now_us)
  cpu1=$(cpu_ticks "$filter_pid")
  wait "$beside_pid" || true
  beside=$(cat "$work/beside.out")
  config
  awk -v o="$out" -v b="$beside" -v c="$((cpu1 - cpu0))" -v hz="$hz" -v w="$((end - start))" 'BEGIN {
    split(o, f, " "); split(b, g, " ")
    printf "%d/%d %.1f%% %d", f[4], f[2], 100 * c / hz / (w / 1e6), g[2] - g[4] }'
}

arrived() {  # -> datagrams that reached the counted server so far
  ip netns exec "$server" iptables -w -nvxL INPUT | awk '/dpt:8081/ { print $1; exit }'
}
queued() {  # -> packets waiting in the filter's queue now
  in_client cat /proc/net/netfilter/nfnetlink_queue | awk '$1 == 9 { print $3 }'
}
# An allowed program floods datagrams (a new socket each) at 50,000 a second for 5 s; at once a
# blocked application the filter has not met (a child forked without an exec, which nothing
# decided before) sends datagrams at 50,000 a second for a second, each from a socket it closes
# at once: "arrived/sent ms", ms being how long after its last datagram the queue was empty.
after_flood() {  # -> "arrived/sent ms"
  local before out end waited
  config blocked
  sleep 0.3
  in_client "$work/bin/fetch" 198.18.0.1 8080 0 --udp --flood-connects 5 --rate 50000 > /dev/null
  before=$(arrived)
  out=$(in_client "$app" 198.18.0.1 8081 0 --udp --flood-connects 1 --rate 50000 --close-at-once --in-child)
  end=$(now_us)
  while [[ $(queued) != 0 && $(($(now_us) - end)) -lt 30000000 ]]; do sleep 0.005; done
  waited=$((($(now_us) - end) / 1000))
  sleep 0.5
  config
  awk -v o="$out" -v a="$(($(arrived) - before))" -v w="$waited" 'BEGIN {
    split(o, f, " "); printf "%d/%d %d", a, f[6], w }'
}

# An allowed program (a user's own, unbundled) floods at a rate for 4 s, TCP connects or
# datagrams from a new socket each; a second into it, a blocked application the filter has not
# met starts and tries 100 times a second for 2 s, while a system service connects 200 times a
# second beside: "through/attempts" of the blocked one, the flooder's "ok/attempts", and the
# service's failed connects.
fresh_during_flood() {  # rate [--udp] -> "through/attempts ok/attempts failed overflowed"
  local flooder fresh beside lines
  lines=$(wc -l < "$work/filter.err")
  config blocked
  sleep 0.3
  in_client "$work/bin/flooder" 198.18.0.1 8080 0 --flood-connects 4 --rate "$1" "${@:2}" \
    > "$work/flooder.out" &
  local flooder_pid=$!
  sleep 1
  as_service "$work/bin/fetch" 198.18.0.1 8080 0 --flood-connects 2 --rate 200 > "$work/beside.out" &
  local beside_pid=$!
  # A child forked without an exec: nothing decided it before its first packet.
  fresh=$(in_client "$app" 198.18.0.1 8080 0 --flood-connects 2 --rate 100 --in-child "${@:2}")
  wait "$flooder_pid" "$beside_pid" || true
  flooder=$(cat "$work/flooder.out") beside=$(cat "$work/beside.out")
  sleep 2  # the filter counts what overflowed a second or two later
  config
  # Packets the queue could not hold, as the filter's log counts them.
  over=$(tail -n +"$((lines + 1))" "$work/filter.err" |
    sed -n 's/.* overflowed: \([0-9]*\) packet.*/\1/p' | awk '{ t += $1 } END { print t + 0 }')
  awk -v o="$fresh" -v f="$flooder" -v b="$beside" -v q="$over" 'BEGIN {
    split(o, e, " "); split(f, g, " "); split(b, h, " ")
    printf "%d/%d %d/%d %d %d", e[4], e[2], g[4], g[2], h[2] - h[4], q }'
}

# A known blocked application connecting 20,000 times a second across its block's end:
# microseconds from the end to its last refused connect and to its first one that went
# through (negative: before the end).
expiry() {  # -> "last-refused first-ok"
  local end_us out
  end_us=$(($(now_us) + 3000000))
  config blocked "$(awk -v u="$end_us" 'BEGIN { printf "%.6f", u / 1e6 }')"
  sleep 0.3
  out=$(in_client "$app" 198.18.0.1 8080 0 --flood-connects 5 --rate 20000 --edges)
  config
  awk -v e="$end_us" '
    $1 == "until" && $3 != "ok" && !ok { refused = $2 }
    $1 == "edge" && $3 == "ok" && refused && !ok { ok = $2 }
    END { if (!ok) { print "never never"; exit } printf "%+d %+d", refused - e, ok - e }' <<< "$out"
}

fresh_rows() {  # label
  local label=$1 rate kind
  for rate in 20000 50000; do
    for kind in tcp udp; do
      read -r result[$label,fresh$kind$rate] result[$label,flooder$kind$rate] \
        result[$label,freshbeside$kind$rate] result[$label,freshover$kind$rate] <<< \
        "$(fresh_during_flood "$rate" $([[ $kind == udp ]] && echo --udp))"
    done
  done
}

declare -A result
start_filter() {  # host [option...]
  # ip netns exec becomes the filter, so $! is the filter's pid.
  ip netns exec "$client" "$1" --config "$work/config.plist" --nfqueue 9 --log-level error \
    "${@:2}" > /dev/null 2> "$work/filter.err" &
  filter_pid=$!
  for _ in $(seq 100); do grep -q 'filtering the connections' "$work/filter.err" && break; sleep 0.05; done
}
stop_filter() {
  kill -TERM "$filter_pid"
  wait "$filter_pid" || true
  filter_pid=""
}
unfiltered=() plain50s=() plain99s=()
measure() {  # label host [option...]
  local label=$1 host=$2 options=("${@:3}") allowed=() watched=() cpu=0 wall=0 cpu0 cpu1 start end m p
  config
  if [[ -n ${FRESH_ONLY:-} ]]; then
    start_filter "$host" "${options[@]}"
    fresh_rows "$label"
    stop_filter
    return
  fi
  if [[ -n ${COSTS_ONLY:-} ]]; then
    start_filter "$host" "${options[@]}"
    costs "$label"
    stop_filter
    return
  fi
  # Unfiltered, allowed and watched downloads in turn, three rounds, so that the drift of a
  # virtual machine's speed falls on all three alike; the CPU is the filter's over the
  # watched downloads.
  for _ in 1 2 3; do
    unfiltered+=("$(once in_client "$work/bin/fetch")")
    start_filter "$host" "${options[@]}"
    allowed+=("$(once as_service "$work/bin/fetch")")
    cpu0=$(cpu_ticks "$filter_pid")
    start=$(now_us)
    watched+=("$(once in_client "$app")")
    end=$(now_us)
    cpu1=$(cpu_ticks "$filter_pid")
    cpu=$((cpu + cpu1 - cpu0)) wall=$((wall + end - start))
    stop_filter
  done
  result[$label,allowed]=$(median "${allowed[@]}")
  result[$label,watched]=$(median "${watched[@]}")
  local hz
  hz=$(getconf CLK_TCK)
  result[$label,cpu]=$(awk -v c="$cpu" -v hz="$hz" -v b="$bytes" \
    'BEGIN { printf "%.3f", c / hz / (3 * b / 1073741824) }')
  result[$label,share]=$(awk -v c="$cpu" -v hz="$hz" -v w="$wall" \
    'BEGIN { printf "%.1f%%", 100 * c / hz / (w / 1e6) }')
  read -r m p <<< "$(latency "$work/bin/fetch")"
  plain50s+=("$m") plain99s+=("$p")
  start_filter "$host" "${options[@]}"
  read -r result[$label,lat50] result[$label,lat99] <<< "$(latency "$app")"
  result[$label,first]=$(first_contact "$app")
  read -r result[$label,idle50] result[$label,idlemax] <<< "$(cut_times idle)"
  read -r result[$label,busy50] result[$label,busymax] <<< "$(cut_times busy)"
  read -r result[$label,flood20] result[$label,floodcpu20] result[$label,beside20] <<< "$(flood 20000)"
  read -r result[$label,flood50] result[$label,floodcpu50] result[$label,beside50] <<< "$(flood 50000)"
  read -r result[$label,udp20] result[$label,udpcpu20] result[$label,udpbeside20] <<< "$(flood 20000 --udp)"
  read -r result[$label,udp50] result[$label,udpcpu50] result[$label,udpbeside50] <<< "$(flood 50000 --udp)"
  read -r result[$label,afterflood] result[$label,drained] <<< "$(after_flood)"
  read -r result[$label,lastrefused] result[$label,firstok] <<< "$(expiry)"
  costs "$label"
  stop_filter
}

# The usage ledger on and off in turns, each round both ways, on both paths.
usage_compare() {
  local round mode path opts c0 c1 t0 t1 m p key
  declare -A series
  # Each round's connects leave ports in TIME_WAIT for a minute: let the client's namespace
  # reuse them, or the last rounds' connects fail for want of a port.
  in_client sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65000"
  for ((round = 0; round < ${ROUNDS:-5}; round++)); do
    for path in kernel proc; do
      for mode in on off; do
        opts=(--state-dir "$work/state")
        [[ $mode == off ]] && opts=(--no-usage)
        [[ $path == proc ]] && opts+=(--no-ebpf)
        start_filter "$build/host/tey-filter-host" "${opts[@]}"
        key=$path,$mode
        c0=$(cpu_ns "$filter_pid") t0=$(now_us)
        series[$key,mbs]+=" $(once in_client "$app")"
        c1=$(cpu_ns "$filter_pid") t1=$(now_us)
        series[$key,share]+=" $(awk -v c="$((c1 - c0))" -v w="$((t1 - t0))" \
          'BEGIN { printf "%.3f", 100 * c / 1000 / w }')"
        read -r m p <<< "$(latency "$app")"
        series[$key,lat50]+=" $m" series[$key,lat99]+=" $p"
        stop_filter
      done
    done
  done
  echo "usage ledger on vs off: watched bulk TCP $bytes bytes and $connects connects," \
    "${ROUNDS:-5} rounds in turns; medians"
  printf '%-34s%10s%10s%10s%10s%10s%10s%12s\n' "" "kernel on" "off" "on/off" "proc on" "off" \
    "on/off" "goal"
  local what title goal
  for what in "mbs|watched throughput (MB/s)|1.00" "share|filter CPU share (%)|+0.2 points" \
    "lat50|connect median (us)|1.00" "lat99|connect p99 (us)|1.00"; do
    IFS='|' read -r key title goal <<< "$what"
    printf '%-34s' "$title"
    for path in kernel proc; do
      # shellcheck disable=SC2086
      on=$(median ${series[$path,on,$key]}) off=$(median ${series[$path,off,$key]})
      # The share's column is the points it adds; the others' the ratio.
      printf '%10s%10s%10s' "$on" "$off" "$(awk -v a="$on" -v b="$off" -v k="$key" 'BEGIN {
        if (k == "share") { printf "%+.2f", a - b; exit }
        if (b == 0) { print "-"; exit } printf "%.3f", a / b }')"
    done
    printf '%12s\n' "$goal"
  done
}
if [[ -n ${USAGE_COMPARE:-} ]]; then
  usage_compare
  exit 0
fi

[[ -n ${FRESH_ONLY:-} ]] || make_programs "${NEW_PROGRAMS:-100}"
# This build twice: with its eBPF program, and with /proc alone.
labels=(kernel proc)
measure kernel "$build/host/tey-filter-host"
measure proc "$build/host/tey-filter-host" --no-ebpf
if [[ -n ${OLD_HOST:-} ]]; then
  labels=(old kernel proc)
  measure old "$OLD_HOST"
fi
if [[ -z ${FRESH_ONLY:-} ]]; then
  read -r plainfc plainfc90 plainfc99 <<< "$(launched "${FIRST_CONTACTS:-300}" "$work/bin/fetch" | stats)"
  read -r plaindx plaindx90 plaindx99 <<< "$(double_exec "${FIRST_CONTACTS:-300}" "$work/bin/fetch" | stats)"
  read -r plainnp plainnp90 plainnp99 <<< "$(new_programs "${NEW_PROGRAMS:-100}" | stats)"
fi
if [[ -z ${COSTS_ONLY:-}${FRESH_ONLY:-} ]]; then
  plain=$(median "${unfiltered[@]}")
  plain50=$(median "${plain50s[@]}")
  plain99=$(median "${plain99s[@]}")
  plainfirst=$(first_contact "$work/bin/fetch")
  echo "bulk TCP $bytes bytes, $connects connects, $trials cuts each; unfiltered: $plain MB/s," \
    "connect median $plain50 us, p99 $plain99 us, first contact $plainfirst us"
fi
[[ -n ${FRESH_ONLY:-} ]] ||
  echo "unfiltered: first contact from a launcher mean/p90/p99 $plainfc/$plainfc90/$plainfc99 us," \
    "through ip netns exec $plaindx/$plaindx90/$plaindx99 us; a new program's first connect" \
    "$plainnp/$plainnp90/$plainnp99 us"
printf '%-44s' "" && for l in "${labels[@]}"; do printf '%14s' "$l"; done && printf '%14s\n' goal
row() {  # title goal value-per-label...
  local title=$1 goal=$2
  shift 2
  printf '%-44s' "$title"
  for v in "$@"; do printf '%14s' "$v"; done
  printf '%14s\n' "$goal"
}
vals() { local k=$1 v=(); for l in "${labels[@]}"; do v+=("${result[$l,$k]}"); done; echo "${v[@]}"; }
ratio() { local k=$1 v=(); for l in "${labels[@]}"; do v+=("$(awk -v a="${result[$l,$k]}" -v p="$plain" 'BEGIN { printf "%.2f", a / p }')"); done; echo "${v[@]}"; }
added() { local k=$1 base=$2 v=(); for l in "${labels[@]}"; do v+=($((result[$l,$k] - base))); done; echo "${v[@]}"; }
cost_rows() {
  row "first contact, launcher: mean added (us)" "<= 300" $(added fcmean "$plainfc")
  row "  p90 added (us)" "" $(added fcp90 "$plainfc90")
  row "  p99 added (us)" "<= 1000" $(added fcp99 "$plainfc99")
  row "first contact, ip netns exec: mean added" "<= 300" $(added dxmean "$plaindx")
  row "  p90 added (us)" "" $(added dxp90 "$plaindx90")
  row "  p99 added (us)" "<= 1000" $(added dxp99 "$plaindx99")
  row "new program's first connect: mean added" "<= 1000" $(added npmean "$plainnp")
  row "  p90 added (us)" "" $(added npp90 "$plainnp90")
  row "  p99 added (us)" "" $(added npp99 "$plainnp99")
  row "filter CPU per new program (ms)" "<= 1" $(vals npcpu)
  row "filter CPU at rest" "<= 0.05%" $(vals rest)
  row "  its wakes a second" "0" $(vals restwakes)
  row "  its memory at rest (KiB)" "" $(vals rssrest)
  row "blocked TCP flood 20,000/s, execs elsewhere" "<= 2%" $(vals busytcp)
  row "blocked UDP flood 20,000/s, execs elsewhere" "<= 2%" $(vals busyudp)
  row "  its memory after the floods (KiB)" "" $(vals rssflood)
  row "filter CPU during make -j in another netns" "<= 1%" $(vals make)
}
fresh_rows_out() {
  local rate kind
  for rate in 20000 50000; do
    for kind in tcp udp; do
      row "fresh blocked during allowed ${kind^^} $((rate / 1000))k/s" "0" $(vals fresh$kind$rate)
      row "  the flooder: ok/attempts" "" $(vals flooder$kind$rate)
      row "  a service beside: failed connects" "0" $(vals freshbeside$kind$rate)
      row "  passed by a full queue (packets)" "0" $(vals freshover$kind$rate)
    done
  done
}
if [[ -n ${FRESH_ONLY:-} ]]; then
  fresh_rows_out
  exit 0
fi
if [[ -n ${COSTS_ONLY:-} ]]; then
  cost_rows
  exit 0
fi
row "allowed throughput (MB/s)" "" $(vals allowed)
row "  of unfiltered" ">= 0.95" $(ratio allowed)
row "watched throughput (MB/s)" "" $(vals watched)
row "  of unfiltered" ">= 0.95" $(ratio watched)
row "filter CPU s per GiB watched" "" $(vals cpu)
row "  share of the transfer's wall time" "<= 2%" $(vals share)
row "known process: connect median (us)" "" $(vals lat50)
row "  added to unfiltered" "<= 5" $(added lat50 "$plain50")
row "known process: connect p99 (us)" "" $(vals lat99)
row "  added to unfiltered" "<= 30" $(added lat99 "$plain99")
row "first contact: connect median (us)" "" $(vals first)
row "  added to unfiltered" "<= 40" $(added first "$plainfirst")
row "change to cut, idle: median (ms)" "" $(vals idle50)
row "change to cut, idle: max (ms)" "<= 100" $(vals idlemax)
row "change to cut, busy: median (ms)" "" $(vals busy50)
row "change to cut, busy: max (ms)" "<= 100" $(vals busymax)
row "blocked flood 20,000/s: through/attempts" "0" $(vals flood20)
row "  filter CPU share" "<= 5%" $(vals floodcpu20)
row "  allowed program beside: failed connects" "0" $(vals beside20)
row "blocked flood 50,000/s: through/attempts" "0" $(vals flood50)
row "  filter CPU share" "<= 5%" $(vals floodcpu50)
row "  allowed program beside: failed connects" "0" $(vals beside50)
row "blocked UDP flood 20,000/s: through/attempts" "0" $(vals udp20)
row "  filter CPU share" "<= 5%" $(vals udpcpu20)
row "  allowed program beside: failed connects" "0" $(vals udpbeside20)
row "blocked UDP flood 50,000/s: through/attempts" "0" $(vals udp50)
row "  filter CPU share" "<= 5%" $(vals udpcpu50)
row "  allowed program beside: failed connects" "0" $(vals udpbeside50)
row "after a flood, fresh blocked: arrived/sent" "0" $(vals afterflood)
row "  queue empty after its last datagram (ms)" "" $(vals drained)
row "block's end to last refused connect (us)" ">= -1000" $(vals lastrefused)
row "block's end to first connect through (us)" "<= +1000" $(vals firstok)
cost_rows
