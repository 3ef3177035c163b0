// In the kernel: who made each socket, keyed by the socket's cookie (what sock_diag reports as
// idiag_cookie), and the moments a process execs. The one decision made here is the filter's
// own, repeated: a process the filter found blocked has its connects and datagrams to other
// than local destinations refused until its block ends, or it execs, exits or changes cgroup. Only tracepoints and cgroup hooks are used: kernels that refuse function
// tracing (fentry) to BPF, as some hardened ones do, load it all the same.
// The kernel's types come first: the helpers' headers are written against them.
// clang-format off
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "platform/linux/live/socket_creators_shared.h"

char LICENSE[] SEC("license") = "GPL";

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_CREATORS);
  __type(key, __u64);
  __type(value, struct tey_creator);
} creators SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 18);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, TEY_MAX_REFUSED);
  __type(key, __u32);
  __type(value, struct tey_refused);
} refused SEC(".maps");

// What the filter never blocks, as it reads an address: 10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16; ::, ::1, an IPv4-mapped one of those, a first group written "fe80", or one whose
// text begins "fc" or "fd" (0xfc00-0xfdff, 0xfc0-0xfdf, 0xfc, 0xfd).
static __always_inline int localIpv4(__u32 address) {  // in network order
  __u8 a = address & 0xff;
  __u8 b = (address >> 8) & 0xff;
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

static __always_inline int localIpv6(const __u32 words[4]) {
  __u32 w0 = bpf_ntohl(words[0]), w1 = bpf_ntohl(words[1]), w2 = bpf_ntohl(words[2]),
        w3 = bpf_ntohl(words[3]);
  if (w0 == 0 && w1 == 0 && w2 == 0 && (w3 == 0 || w3 == 1)) return 1;
  if (w0 == 0 && w1 == 0 && w2 == 0xffff) return localIpv4(words[3]);
  __u32 group = w0 >> 16;
  return group == 0xfe80 || (group >= 0xfc00 && group <= 0xfdff) ||
         (group >= 0xfc0 && group <= 0xfdf) || group == 0xfc || group == 0xfd;
}

// Whether the calling process is one the filter found blocked, reported once a second.
static __always_inline int isRefused(void) {
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  struct tey_refused* entry = bpf_map_lookup_elem(&refused, &tgid);
  if (!entry) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  __u64 startTicks = BPF_CORE_READ(task, group_leader, start_boottime) / 10000000;  // USER_HZ
  __u64 now = bpf_ktime_get_boot_ns();
  if (entry->startTicks != startTicks || now >= entry->until) {
    bpf_map_delete_elem(&refused, &tgid);
    return 0;
  }
  if (now - entry->lastEvent >= 1000000000) {
    entry->lastEvent = now;
    struct tey_event* event = bpf_ringbuf_reserve(&events, sizeof(*event), 0);
    if (event) {
      event->kind = TEY_EVENT_REFUSED;
      event->tgid = tgid;
      bpf_ringbuf_submit(event, 0);
    }
  }
  return 1;
}

static __always_inline void forget(__u32 tgid) { bpf_map_delete_elem(&refused, &tgid); }

static __always_inline void record(__u64 cookie, __u64 flags) {
  struct tey_creator creator = {};
  creator.tgid = bpf_get_current_pid_tgid() >> 32;
  creator.uid = (__u32)bpf_get_current_uid_gid();
  creator.cgroup = bpf_get_current_cgroup_id();
  struct task_struct* task = bpf_get_current_task_btf();
  creator.start = BPF_CORE_READ(task, group_leader, start_boottime);
  bpf_map_update_elem(&creators, &cookie, &creator, flags);
}

SEC("cgroup/sock_create")
int on_sock_create(struct bpf_sock* sk) {
  record(bpf_get_socket_cookie(sk), BPF_ANY);
  return 1;
}

SEC("cgroup/sock_release")
int on_sock_release(struct bpf_sock* sk) {
  __u64 cookie = bpf_get_socket_cookie(sk);
  bpf_map_delete_elem(&creators, &cookie);
  return 1;
}

// Sockets made before the program was loaded are recorded by whoever first uses them.
// Returning 0 refuses the call with EPERM.
SEC("cgroup/connect4")
int on_connect4(struct bpf_sock_addr* ctx) {
  if (!localIpv4(ctx->user_ip4) && isRefused()) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/connect6")
int on_connect6(struct bpf_sock_addr* ctx) {
  __u32 address[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (!localIpv6(address) && isRefused()) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/sendmsg4")
int on_sendmsg4(struct bpf_sock_addr* ctx) {
  if (!localIpv4(ctx->user_ip4) && isRefused()) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/sendmsg6")
int on_sendmsg6(struct bpf_sock_addr* ctx) {
  __u32 address[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (!localIpv6(address) && isRefused()) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
  // Another program now: the filter decides it afresh, before its next connect.
  forget(bpf_get_current_pid_tgid() >> 32);
  struct tey_event* event = bpf_ringbuf_reserve(&events, sizeof(*event), 0);
  if (!event) return 0;  // the filter's own look at its holders every 50 ms remains
  event->kind = TEY_EVENT_EXEC;
  event->tgid = bpf_get_current_pid_tgid() >> 32;
  bpf_ringbuf_submit(event, 0);
  return 0;
}

// A process that ends, or moves to another cgroup, is no longer the one found blocked.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task) {
  __u64 ids = bpf_get_current_pid_tgid();
  if ((__u32)ids == ids >> 32) forget(ids >> 32);
  return 0;
}

SEC("tp_btf/cgroup_attach_task")
int BPF_PROG(on_cgroup_move, struct cgroup* to, const char* path, struct task_struct* task,
             bool threadgroup) {
  forget(BPF_CORE_READ(task, tgid));
  return 0;
}
