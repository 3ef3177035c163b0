// Pids as the filter's own PID namespace numbers them, for the kernel programs. Included once
// per program, after vmlinux.h and the helpers' headers; each program's loader sets
// filter_pidns_inum.
#pragma once

// The filter's pid namespace (its inode), set before the program is loaded when it is not the
// first one (a filter in a container): the filter reads /proc there, so every pid told to it or
// kept for it is the number that namespace gives. A process that namespace cannot see is told as
// pid 0. 0: the first namespace, whose numbers the kernel's helpers give.
const volatile __u32 filter_pidns_inum = 0;

// Deep enough for a container in a container in a sandbox.
#define TEY_MAX_PIDNS_LEVEL 8

static __always_inline __u32 tgidOf(struct task_struct* task) {
  if (filter_pidns_inum == 0) return BPF_CORE_READ(task, tgid);
  struct pid* pid = BPF_CORE_READ(task, group_leader, thread_pid);
  if (!pid) return 0;
  unsigned int level = BPF_CORE_READ(pid, level);
  for (unsigned int i = 1; i <= TEY_MAX_PIDNS_LEVEL; ++i) {
    if (i > level) break;
    struct upid seen = {};
    if (bpf_core_read(&seen, sizeof(seen), &pid->numbers[i]) != 0) return 0;
    if (BPF_CORE_READ(seen.ns, ns.inum) == filter_pidns_inum) return seen.nr;
  }
  return 0;
}

static __always_inline __u32 callerTgid(void) {
  if (filter_pidns_inum == 0) return bpf_get_current_pid_tgid() >> 32;
  return tgidOf(bpf_get_current_task_btf());
}
