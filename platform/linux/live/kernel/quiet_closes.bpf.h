// Included by socket_creators.bpf.c: notices of closed sockets that tell the filter nothing are
// dropped before they wake it. A blocked program flooding datagrams, each from a new socket the
// kernel refused, closes tens of thousands of sockets a second, and each has a port (a send
// binds it before the refusal), so each would be read as a closing to act on.
#pragma once

#include "platform/linux/live/kernel/socket_creators_shared.h"

// Datagram sockets that closed while their closer was refused, by cookie: none of their
// datagrams left since the refusal, so nothing of theirs waits in the queue or holds a mark.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_CLOSED);
  __type(key, __u64);
  __type(value, __u8);
} quiet_closes SEC(".maps");

static __always_inline void closeQuietly(__u64 cookie) {
  __u8 yes = 1;
  bpf_map_update_elem(&quiet_closes, &cookie, &yes, BPF_ANY);
}

// Where a sock_diag destroy notice holds the socket's ports and cookie: after the netlink
// header (16 bytes) and the message's first four bytes, in its inet_diag_sockid.
#define TEY_NOTICE_PORTS (16 + 4)
#define TEY_NOTICE_COOKIE (16 + 4 + 40)

// The filter on the filter's socket for closed-socket notices: a notice passes whole, or not
// at all. Sockets with no end of their own (never bound: connects refused before the kernel
// chose a port) and quiet ones are dropped.
SEC("socket")
int closed_notice(struct __sk_buff* skb) {
  __u16 ports[2] = {0, 0};
  if (bpf_skb_load_bytes(skb, TEY_NOTICE_PORTS, ports, sizeof(ports)) != 0) return skb->len;
  if (ports[0] == 0 && ports[1] == 0) return 0;
  __u32 cookie[2] = {0, 0};
  if (bpf_skb_load_bytes(skb, TEY_NOTICE_COOKIE, cookie, sizeof(cookie)) != 0) return skb->len;
  __u64 key = cookie[0] | (__u64)cookie[1] << 32;
  if (!bpf_map_lookup_elem(&quiet_closes, &key)) return skb->len;
  bpf_map_delete_elem(&quiet_closes, &key);
  return 0;
}
