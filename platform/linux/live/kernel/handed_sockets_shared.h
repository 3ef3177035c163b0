// The records the hand-over program and the filter share.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// Sockets whose holder changed and that the kernel refuses or holds back, by cookie.
#define TEY_MAX_HANDED 8192

// How long a socket in the hands of a process the filter has not decided yet is held back
// (its packets dropped): the filter decides such a process within milliseconds; past this, its
// packets pass and the filter's own look at holders decides.
#define TEY_HANDED_WAIT_NS (250ull * 1000 * 1000)

enum {
  TEY_HANDED_UNDECIDED = 1,  // held back until the holder's verdict, or the wait, ends
  TEY_HANDED_REFUSED = 2,    // its holder is refused: no packet passes, no read or write
};

struct tey_handed {
  // The process that holds it now, as the verdicts name processes.
  __u32 tgid;
  __u32 uid;  // effective
  __u64 start;
  __u64 execId;
  __u64 waitUntil;  // CLOCK_BOOTTIME nanoseconds; while undecided
  __u32 state;
  // The socket's own view of its ends, for the filter to find it by.
  __u32 family;
  __u32 protocol;
  __u32 localPort;   // host order
  __u32 remotePort;  // host order
  __u32 unused;
  __u32 localAddress[4];  // network order
  __u32 remoteAddress[4];
};

enum {
  // A socket went to a process the filter has not decided: decide the process now.
  TEY_HANDED_TOLD_UNDECIDED = 1,
  // A socket went to a refused process (or its holder was found refused): cut it.
  TEY_HANDED_TOLD_REFUSED = 2,
};

struct tey_handed_told {
  __u32 kind;
  __u32 pad;
  __u64 cookie;
  struct tey_handed socket;
};
