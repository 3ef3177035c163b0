// In the kernel: who made each socket, keyed by the socket's cookie (what sock_diag reports as
// idiag_cookie), and the moments a process execs. It only records; every decision is made in
// user space. Only tracepoints and cgroup hooks are used: kernels that refuse function
// tracing (fentry) to BPF, as some hardened ones do, load it all the same.
// The kernel's types come first: the helpers' headers are written against them.
// clang-format off
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_core_read.h>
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
SEC("cgroup/connect4")
int on_connect4(struct bpf_sock_addr* ctx) {
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/connect6")
int on_connect6(struct bpf_sock_addr* ctx) {
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/sendmsg4")
int on_sendmsg4(struct bpf_sock_addr* ctx) {
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/sendmsg6")
int on_sendmsg6(struct bpf_sock_addr* ctx) {
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
  struct tey_event* event = bpf_ringbuf_reserve(&events, sizeof(*event), 0);
  if (!event) return 0;  // the filter's own look at its holders every 50 ms remains
  event->kind = TEY_EVENT_EXEC;
  event->tgid = bpf_get_current_pid_tgid() >> 32;
  bpf_ringbuf_submit(event, 0);
  return 0;
}
