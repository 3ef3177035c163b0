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
// A user's share stays well below what the filter decides a second on a busy machine (about
// 1,300 watched datagrams to new ends in a release build, using a whole core), so that one
// user's load never fills the queue (8192 packets), which would then pass what it cannot hold.
// A process's share stays below its user's, so one process never spends what the others need.
#define TEY_SHARE_PROCESS_RATE 250
#define TEY_SHARE_PROCESS_BURST 400
#define TEY_SHARE_USER_RATE 500
#define TEY_SHARE_USER_BURST 500

#define TEY_MAX_PROCESS_SHARES 16384
#define TEY_MAX_USER_SHARES 4096

// One share: the moment its bucket is full again (CLOCK_BOOTTIME nanoseconds), and for a
// process its start, which a reused pid lacks.
struct tey_share {
  __u64 fullAt;
  __u64 start;
};
