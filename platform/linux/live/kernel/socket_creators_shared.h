// The records the kernel program and the filter share.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// About 5 MB of kernel memory; a socket evicted unasked is looked for in /proc.
#define TEY_MAX_CREATORS 65536

struct tey_creator {
  __u32 tgid;
  __u32 uid;  // effective
  __u64 cgroup;
  __u64 start;   // the process's start (its leader's start_boottime), which a reused pid lacks
  __u64 execId;  // its leader's self_exec_id, which each exec counts up
};

// Datagram sockets that closed, by their local end: a datagram still queued when its socket
// closed is decided by that socket's maker. The last closing on a port is kept.
#define TEY_MAX_CLOSED 16384

struct tey_local_end {
  __u32 protocol;  // IPPROTO_UDP or IPPROTO_UDPLITE
  __u32 port;      // host order
};

// Processes the filter decided, whose connects the kernel decides the same way from then on.
#define TEY_MAX_VERDICTS 16384

// The filter's bits of a socket's mark (as the firewall reads them); a verdict that passes
// sets one of the marks below on the socket at connect, and the firewall passes its packets.
#define TEY_MARK_MASK 0x00f00000u
#define TEY_MARK_ALLOW 0x00100000u
#define TEY_MARK_WATCH 0x00300000u
// An allowed process's datagram socket: its datagrams pass without the queue (see marks.h).
#define TEY_MARK_SENT 0x00500000u

// A verdict holds only while the process is the one decided (its start and exec count, as its
// socket's record has them, and its effective user) and until its end (CLOCK_BOOTTIME nanoseconds).
struct tey_verdict {
  __u64 start;
  __u64 execId;
  __u64 until;
  __u32 uid;
  __u32 mark;  // 0: refused; else the mark its sockets get at connect
};

enum {
  TEY_EVENT_EXEC = 1,  // the process tgid became another program
  // The first refusal of the process tgid since the filter last took the counts of the
  // refusals map, where this one and the next are counted.
  TEY_EVENT_REFUSED = 2,
};

// Sockets marked for watching whose first packet has not left yet (their ends are not known
// before it), by cookie; one that does not fit is told as lost.
#define TEY_MAX_WATCH_PENDING 16384

// A socket marked for watching, told once as its first packet leaves: the filter reads the
// rest (its inode, its user) with one exact look in the socket table.
struct tey_watched {
  __u64 cookie;
  __u32 family;    // AF_INET or AF_INET6, the socket's own
  __u32 protocol;  // IPPROTO_TCP or IPPROTO_UDP
  __u32 localAddress[4];
  __u32 remoteAddress[4];  // network order, as the socket holds them
  __u32 localPort;         // host order
  __u32 remotePort;        // host order
  __u32 ifindex;           // the device the socket is bound to, 0 for none
  __u32 unused;
};

struct tey_event {
  __u32 kind;
  __u32 tgid;
  // exec: the process as it is now, to be decided before it connects.
  __u64 start;
  __u64 execId;
  __u32 uid;
  __u32 unused;
};
