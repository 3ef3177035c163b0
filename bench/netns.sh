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
