// The records the kernel program and the filter share.
#pragma once

#ifndef __VMLINUX_H__
#include <linux/types.h>
#endif

// About 5 MB of kernel memory; a socket evicted unasked is looked for in /proc.
#define TEY_MAX_CREATORS 65536

struct tey_creator {
  __u32 tgid;
  __u32 uid;
  __u64 cgroup;
  __u64 start;  // the process's start (its leader's start_boottime), which a reused pid lacks
};

// Processes the filter found blocked, refused at connect and sendmsg until their block ends.
#define TEY_MAX_REFUSED 16384

// A refused process: only while it is the same process (its start, in the clock ticks of
// /proc/PID/stat) and until its block's end (CLOCK_BOOTTIME nanoseconds).
struct tey_refused {
  __u64 startTicks;
  __u64 until;
  __u64 lastEvent;  // when a refusal was last reported, so that a flood sends one a second
};

enum {
  TEY_EVENT_EXEC = 1,     // the process tgid became another program
  TEY_EVENT_REFUSED = 2,  // a connect or sendmsg of the refused process tgid was refused
};

struct tey_event {
  __u32 kind;
  __u32 tgid;
};
