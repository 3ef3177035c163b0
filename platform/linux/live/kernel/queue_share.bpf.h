// Included by socket_creators.bpf.c: the queue shared fairly. A connect or a datagram that the
// kernel cannot decide goes to the filter's queue, which holds a few thousand packets; were one
// program to fill it, the queue would pass what it cannot hold, a blocked program's first
// packets among them. So each process and each user has a share of what is queued, a token
// bucket (kept as the moment it is full again): the excess is refused at once, EAGAIN for a
// connect, ENOBUFS for a datagram, and costs only its sender. A process is charged before its
// user, so that one flooding process never spends what the user's other programs need.
#pragma once

#include "platform/linux/live/kernel/queue_share_shared.h"

// <errno.h>'s, which the kernel's types do not carry.
#define TEY_EAGAIN 11
#define TEY_ENOBUFS 105

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_PROCESS_SHARES);
  __type(key, __u32);  // tgid
  __type(value, struct tey_share);
} process_shares SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_USER_SHARES);
  __type(key, __u32);  // effective uid
  __type(value, struct tey_share);
} user_shares SEC(".maps");

// What was refused beyond a share, per user on each CPU; the filter takes the counts once a
// second and logs them.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_PERCPU_HASH);
  __uint(max_entries, TEY_MAX_USER_SHARES);
  __type(key, __u32);
  __type(value, __u64);
} share_refusals SEC(".maps");

// The filter's, set before loading: nanoseconds a token takes to come back, and how far ahead of
// now a bucket may be spent (its burst's worth of tokens).
const volatile __u64 share_process_every = 1000000000ull / TEY_SHARE_PROCESS_RATE;
const volatile __u64 share_process_ahead =
    1000000000ull / TEY_SHARE_PROCESS_RATE * TEY_SHARE_PROCESS_BURST;
const volatile __u64 share_user_every = 1000000000ull / TEY_SHARE_USER_RATE;
const volatile __u64 share_user_ahead = 1000000000ull / TEY_SHARE_USER_RATE * TEY_SHARE_USER_BURST;

// One token of the bucket, or none left. CPUs racing on one bucket may each take the same
// token: a share is kept to within a few packets, which is all it needs.
static __always_inline int takeToken(struct tey_share* share, __u64 now, __u64 every, __u64 ahead) {
  __u64 at = share->fullAt > now ? share->fullAt : now;
  if (at + every - now > ahead) return 0;
  share->fullAt = at + every;
  return 1;
}

static __always_inline void giveBack(struct tey_share* share, __u64 every) {
  share->fullAt -= every;
}

static __always_inline struct tey_share* shareOf(void* map, __u32 key, __u64 start, __u64 now) {
  struct tey_share* share = bpf_map_lookup_elem(map, &key);
  if (share && share->start == start) return share;
  struct tey_share fresh = {now, start};  // full
  bpf_map_update_elem(map, &key, &fresh, BPF_ANY);
  return bpf_map_lookup_elem(map, &key);
}

// Whether the calling process and its user may queue one more packet now; a share that cannot be
// kept (its table full) does not refuse.
static __always_inline int withinShare(void) {
  struct task_struct* task = bpf_get_current_task_btf();
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  __u32 uid = BPF_CORE_READ(task, cred, euid.val);
  __u64 now = bpf_ktime_get_boot_ns();
  struct tey_share* process =
      shareOf(&process_shares, tgid, BPF_CORE_READ(task, group_leader, start_boottime), now);
  if (process && !takeToken(process, now, share_process_every, share_process_ahead)) return 0;
  struct tey_share* user = shareOf(&user_shares, uid, 0, now);
  if (user && !takeToken(user, now, share_user_every, share_user_ahead)) {
    if (process) giveBack(process, share_process_every);
    return 0;
  }
  return 1;
}

// Refuses the call beyond its share, with error (an errno), counted for the filter's log.
static __always_inline int overShare(int error) {
  __u32 uid = BPF_CORE_READ(bpf_get_current_task_btf(), cred, euid.val);
  __u64* count = bpf_map_lookup_elem(&share_refusals, &uid);
  if (count) {
    *count += 1;  // this CPU's own
  } else {
    __u64 one = 1;
    bpf_map_update_elem(&share_refusals, &uid, &one, BPF_NOEXIST);
  }
  // Without the helper (before Linux 5.19) the call fails with EPERM.
  if (bpf_core_enum_value_exists(enum bpf_func_id, BPF_FUNC_set_retval)) bpf_set_retval(-error);
  return 0;
}
