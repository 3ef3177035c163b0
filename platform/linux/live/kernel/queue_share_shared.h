// The queue's share of each process and each user, as the kernel program and the filter
// know it.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// What the queue takes of one process and of one user (effective) a second, and how much more
// of it at once after a quiet spell. A process the filter decided is no longer queued at all,
// so these bind only where the kernel cannot repeat a verdict: a flood of new processes, a
// watched program's datagrams to ever new destinations, what follows a change of the list.
// The filter decides tens of thousands a second; the queue holds 8192.
#define TEY_SHARE_PROCESS_RATE 2000
#define TEY_SHARE_PROCESS_BURST 4000
#define TEY_SHARE_USER_RATE 8000
#define TEY_SHARE_USER_BURST 8000

#define TEY_MAX_PROCESS_SHARES 16384
#define TEY_MAX_USER_SHARES 4096

// One share: the moment its bucket is full again (CLOCK_BOOTTIME nanoseconds), and for a
// process its start, which a reused pid lacks.
struct tey_share {
  __u64 fullAt;
  __u64 start;
};
