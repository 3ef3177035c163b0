# Sourced by the live benchmarks: two network namespaces, $server and $client, joined by a veth
# pair with 198.18.0.1/24 and 2001:db8::1/64 on the server's end, .2 and ::2 on the client's.
# Needs $id (a unique suffix) and $work (a folder); returns 1, with the reason in $work/why,
# where namespaces cannot be made or used.
make_namespaces() {
  ip netns add "$server" 2>"$work/why" || return 1
  ip netns exec "$server" true 2>>"$work/why" || return 1
  ip netns add "$client"
  ip link add "tva$id" type veth peer name "tvb$id"
  ip link set "tva$id" netns "$server"
  ip link set "tvb$id" netns "$client"
  ip -n "$server" addr add 198.18.0.1/24 dev "tva$id"
  ip -n "$client" addr add 198.18.0.2/24 dev "tvb$id"
  ip -n "$server" addr add 2001:db8::1/64 dev "tva$id" nodad
  ip -n "$client" addr add 2001:db8::2/64 dev "tvb$id" nodad
  for ns in "$server" "$client"; do ip -n "$ns" link set lo up; done
  ip -n "$server" link set "tva$id" up
  ip -n "$client" link set "tvb$id" up
}

delete_namespaces() {
  ip netns del "$server" 2>/dev/null || true
  ip netns del "$client" 2>/dev/null || true
}

# Moves this script, and what it starts from then on, into a cgroup of its own, so that its
# clients are no system service's when a service runs it (as a CI runner does); returns 1, with
# the reason in $work/why, where it runs in a service's cgroup and cannot leave it. Elsewhere a
# cgroup that cannot be made changes nothing. leave_own_cgroup moves everything back.
enter_own_cgroup() {
  own_home=$(sed -n 's/^0:://p' /proc/self/cgroup)
  own_mount=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
  own_cgroup=""
  local scope="$own_mount/tey-test-$id-own.slice/tests.scope"
  if [[ -n $own_mount ]] && mkdir -p "$scope" 2>/dev/null &&
      echo $$ 2>/dev/null >"$scope/cgroup.procs"; then
    own_cgroup="$own_mount/tey-test-$id-own.slice"
    return 0
  fi
  rmdir "$scope" "${scope%/*}" 2>/dev/null || true
  # A system service: under system.slice or init.scope, and in no user's session.
  if [[ /$own_home/ != */user-[0-9]*.slice/* && /$own_home/ =~ /(system\.slice|init\.scope)/ ]]; then
    echo "this runs in the system service cgroup $own_home and cannot leave it" >"$work/why"
    return 1
  fi
}

leave_own_cgroup() {
  [[ -n ${own_cgroup:-} ]] || return 0
  local pid
  while read -r pid; do
    echo "$pid" 2>/dev/null >"$own_mount$own_home/cgroup.procs" ||
      echo "$pid" 2>/dev/null >"$own_mount/cgroup.procs" || true
  done <"$own_cgroup/tests.scope/cgroup.procs"
  rmdir "$own_cgroup/tests.scope" "$own_cgroup" 2>/dev/null || true
}
