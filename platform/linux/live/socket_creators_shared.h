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

enum {
  TEY_EVENT_EXEC = 1,  // the process tgid became another program
};

struct tey_event {
  __u32 kind;
  __u32 tgid;
};
