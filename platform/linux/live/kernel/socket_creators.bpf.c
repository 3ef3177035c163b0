// In the kernel: who made each socket, keyed by the socket's cookie (what sock_diag reports as
// idiag_cookie), and the moments a process execs. The decisions made here are the filter's own,
// repeated for a process it decided already: a blocked one has its connects and datagrams to
// other than local destinations refused until its block ends; a watched or allowed one has its
// connected sockets marked, so that the firewall passes them without asking the filter. A
// verdict ends when the process execs, exits or changes cgroup. Only tracepoints and cgroup
// hooks are used: kernels that refuse function tracing (fentry) to BPF, as some hardened ones
// do, load it all the same.
// The kernel's types come first: the helpers' headers are written against them.
// clang-format off
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "platform/linux/live/kernel/local_destinations.bpf.h"
#include "platform/linux/live/kernel/pid_namespace.bpf.h"
#include "platform/linux/live/kernel/socket_creators_shared.h"

char LICENSE[] SEC("license") = "GPL";

// <sys/socket.h>'s, which the kernel's types do not carry (asm-generic's numbers).
#define SOL_SOCKET 1
#define SO_MARK 36
#define AF_INET6 10

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_CREATORS);
  __type(key, __u64);
  __type(value, struct tey_creator);
} creators SEC(".maps");

// The makers of datagram sockets that closed, by local end (see socket_creators_shared.h).
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_CLOSED);
  __type(key, struct tey_local_end);
  __type(value, struct tey_creator);
} closed SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 18);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, TEY_MAX_VERDICTS);
  __type(key, __u32);
  __type(value, struct tey_verdict);
} verdicts SEC(".maps");

// The network namespace the filter filters (its cookie), set before the program is loaded: the
// verdicts are for connects there alone, and only its sockets and execs are recorded. 0: every
// namespace.
const volatile __u64 filter_netns = 0;

// Another namespace's sockets and execs (a container's, a second filter's, a build's beside)
// are not this filter's: they would evict its records and keep its thread busy.
static __always_inline int foreignSocket(void* ctx) {
  return filter_netns != 0 && bpf_get_netns_cookie(ctx) != filter_netns;
}

static __always_inline int foreignTask(struct task_struct* task) {
  if (filter_netns == 0 || !bpf_core_field_exists(struct net, net_cookie)) return 0;
  return BPF_CORE_READ(task, nsproxy, net_ns, net_cookie) != filter_netns;
}

// Sockets marked for watching, until their first packet tells their ends (see
// socket_creators_shared.h).
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, TEY_MAX_WATCH_PENDING);
  __type(key, __u64);
  __type(value, __u8);
} watch_pending SEC(".maps");

// Each newly watched socket, once: the filter finds them here rather than in the socket table.
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 18);
} watched SEC(".maps");

// How many watched sockets could not be told (the pending table or the buffer was full): when
// this moves, the filter reads the socket table once.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} watch_lost SEC(".maps");

static __always_inline void countLost(void) {
  __u32 first = 0;
  __u64* count = bpf_map_lookup_elem(&watch_lost, &first);
  if (count) __sync_fetch_and_add(count, 1);
}

// The calling task's effective user, whom a per-user block and the queue's decision go by.
static __always_inline __u32 effectiveUser(struct task_struct* task) {
  return BPF_CORE_READ(task, cred, euid.val);
}

// The calling process's verdict, while it holds.
static __always_inline struct tey_verdict* verdictOfCaller(void) {
  __u32 tgid = callerTgid();
  if (tgid == 0) return 0;
  struct tey_verdict* entry = bpf_map_lookup_elem(&verdicts, &tgid);
  if (!entry) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  if (entry->start != BPF_CORE_READ(task, group_leader, start_boottime) ||
      entry->execId != BPF_CORE_READ(task, group_leader, self_exec_id) ||
      entry->uid != effectiveUser(task) || bpf_ktime_get_boot_ns() >= entry->until) {
    bpf_map_delete_elem(&verdicts, &tgid);
    return 0;
  }
  return entry;
}

// Whether the calling process is refused now.
static __always_inline int refusedCaller(void) {
  struct tey_verdict* entry = verdictOfCaller();
  return entry && entry->mark == 0;
}

#include "platform/linux/live/kernel/queue_share.bpf.h"
#include "platform/linux/live/kernel/quiet_closes.bpf.h"

// Refusals, counted per process on each CPU: a flood costs an add here. The filter takes the
// counts once a second; the first refusal of a process after that is told at once, so that the
// drop is logged without waiting, and the rest only counted.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_HASH);
  __uint(max_entries, TEY_MAX_VERDICTS);
  __type(key, __u32);
  __type(value, __u64);
} refusals SEC(".maps");

// Datagram sockets refused while their maker's block held, by cookie: their closing keeps no
// maker in the closed map (nothing of theirs waits in the queue), so that a flood of them does
// not evict the makers of sockets whose datagrams do.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, TEY_MAX_CLOSED);
  __type(key, __u64);
  __type(value, __u8);
} refused_sockets SEC(".maps");

static __always_inline int refuse(struct bpf_sock_addr* ctx) {
  __u32 tgid = callerTgid();
  __u64* count = bpf_map_lookup_elem(&refusals, &tgid);
  if (count) {
    *count += 1;  // this CPU's own
  } else {
    __u64 one = 1;
    if (bpf_map_update_elem(&refusals, &tgid, &one, BPF_NOEXIST) == 0) {
      struct tey_event* event = bpf_ringbuf_reserve(&events, sizeof(*event), 0);
      if (event) {
        __builtin_memset(event, 0, sizeof(*event));
        event->kind = TEY_EVENT_REFUSED;
        event->tgid = tgid;
        bpf_ringbuf_submit(event, 0);
      }
    } else {
      // Another CPU added it meanwhile: this one's count starts there.
      count = bpf_map_lookup_elem(&refusals, &tgid);
      if (count) *count += 1;
    }
  }
  if (ctx->type == SOCK_DGRAM) {
    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u8 yes = 1;
    bpf_map_update_elem(&refused_sockets, &cookie, &yes, BPF_ANY);
  }
  return 0;  // the call fails with EPERM
}

// The filter's bits of the socket's mark become mark; the others stay the caller's. Bits there
// that are none of the filter's marks are a privileged program's own, and stay.
static __always_inline void markSocket(void* ctx, __u32 mark) {
  int old = 0;
  if (bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &old, sizeof(old)) != 0) return;
  __u32 ours = (__u32)old & TEY_MARK_MASK;
  int known =
      ours == 0 || ours == TEY_MARK_ALLOW || ours == TEY_MARK_WATCH || ours == TEY_MARK_SENT;
  if (mark == TEY_MARK_WATCH && known) {
    // Told at its first packet, when its ends are known: a datagram socket connected again
    // has new ones.
    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u8 yes = 1;
    if (bpf_map_update_elem(&watch_pending, &cookie, &yes, BPF_ANY) != 0) countLost();
  }
  if (ours == mark || !known) return;
  int next = (int)(((__u32)old & ~TEY_MARK_MASK) | mark);
  bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &next, sizeof(next));
}

// A connect: refused, marked, or (first contact) left to the queue. A mark a socket kept from an
// earlier verdict, or from another process's, goes unless this verdict gives it again.
static __always_inline int decideConnect(struct bpf_sock_addr* ctx, int local) {
  struct tey_verdict* entry = verdictOfCaller();
  if (entry && entry->mark == 0 && !local) return refuse(ctx);
  // The filter allows local destinations whoever asks: unwatched.
  __u32 mark = !entry || entry->mark == 0 ? 0 : local ? TEY_MARK_ALLOW : entry->mark;
  if (mark == 0 && !withinShare()) return overShare(TEY_EAGAIN);  // for the queue: its share
  markSocket(ctx, mark);
  return 1;
}

// Whether the calling process made the socket (as its record has it).
static __always_inline int madeByCaller(__u64 cookie) {
  struct tey_creator* maker = bpf_map_lookup_elem(&creators, &cookie);
  if (!maker) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  return maker->tgid == callerTgid() &&
         maker->start == BPF_CORE_READ(task, group_leader, start_boottime) &&
         maker->execId == BPF_CORE_READ(task, group_leader, self_exec_id);
}

// A datagram with an address of its own: refused, passed for an allowed process, or left to the
// queue, which decides each new destination. The datagram carries the mark the socket had when
// it was sent, before this hook: another process's allowance (from a connect, or from the birth
// of the socket) must not carry it past the queue, so it is refused once, and the next goes to
// the queue.
static __always_inline int decideSendmsg(struct bpf_sock_addr* ctx, int local) {
  struct tey_verdict* entry = verdictOfCaller();
  if (entry && entry->mark == 0 && !local) return refuse(ctx);
  if (entry && entry->mark == TEY_MARK_ALLOW) {
    // Whatever the destination: the queue would allow each the same way.
    markSocket(ctx, TEY_MARK_SENT);
    return 1;
  }
  int old = 0;
  __u32 ours = bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &old, sizeof(old)) == 0
                   ? (__u32)old & TEY_MARK_MASK
                   : 0;
  // (A local destination is allowed whoever sends.)
  int lent = !local && (ours == TEY_MARK_ALLOW || ours == TEY_MARK_SENT) &&
             !madeByCaller(bpf_get_socket_cookie(ctx));
  markSocket(ctx, 0);
  if (lent) {
    if (bpf_core_enum_value_exists(enum bpf_func_id, BPF_FUNC_set_retval)) {
      bpf_set_retval(-TEY_ENOBUFS);
    }
    return 0;
  }
  return withinShare() ? 1 : overShare(TEY_ENOBUFS);
}

static __always_inline void forget(__u32 tgid) { bpf_map_delete_elem(&verdicts, &tgid); }

static __always_inline void currentProcess(struct tey_creator* creator) {
  struct task_struct* task = bpf_get_current_task_btf();
  creator->tgid = callerTgid();
  creator->uid = effectiveUser(task);
  creator->cgroup = bpf_get_current_cgroup_id();
  creator->start = BPF_CORE_READ(task, group_leader, start_boottime);
  creator->execId = BPF_CORE_READ(task, group_leader, self_exec_id);
}

static __always_inline void record(__u64 cookie, __u64 flags) {
  struct tey_creator creator = {};
  currentProcess(&creator);
  bpf_map_update_elem(&creators, &cookie, &creator, flags);
}

// An allowed process's datagram socket is marked from its birth: its first datagram leaves
// with the mark the socket has before the sendmsg hook runs, and a flood of datagrams from
// new sockets then never reaches the queue. The filter never learns of these connections: the
// firewall lets their allowance pass no other socket that takes their ends after this one.
static __always_inline void allowFromBirth(struct bpf_sock* sk) {
  if (sk->type != SOCK_DGRAM) return;
  if (sk->protocol != IPPROTO_UDP && sk->protocol != IPPROTO_UDPLITE) return;
  struct tey_verdict* entry = verdictOfCaller();
  if (!entry || entry->mark != TEY_MARK_ALLOW) return;
  sk->mark = (sk->mark & ~TEY_MARK_MASK) | TEY_MARK_SENT;
}

SEC("cgroup/sock_create")
int on_sock_create(struct bpf_sock* sk) {
  if (foreignSocket(sk)) return 1;
  record(bpf_get_socket_cookie(sk), BPF_ANY);
  allowFromBirth(sk);
  return 1;
}

// A datagram socket's datagrams may still wait in the queue when it closes, and the socket table
// no longer shows it then: its maker is kept by its local end. The hook runs before the socket
// leaves the table, so the record is there by the time the filter misses the socket.
static __always_inline void keepClosedMaker(struct bpf_sock* sk, __u64 cookie) {
  if (sk->type != SOCK_DGRAM) return;
  if (sk->protocol != IPPROTO_UDP && sk->protocol != IPPROTO_UDPLITE) return;
  if (filter_netns != 0 && bpf_get_netns_cookie(sk) != filter_netns) return;
  // This hook's view of the socket has no port (only a bind's has): the kernel's socket, which
  // the view stands for, is read instead.
  __u16 port = BPF_CORE_READ((struct sock*)sk, __sk_common.skc_num);
  if (port == 0) return;
  struct tey_local_end end = {sk->protocol, port};
  struct tey_creator* maker = bpf_map_lookup_elem(&creators, &cookie);
  if (maker) {
    struct tey_creator copy = *maker;
    bpf_map_update_elem(&closed, &end, &copy, BPF_ANY);
    return;
  }
  // Made before the program was loaded and never used since: the one closing it is its holder.
  struct tey_creator closer = {};
  currentProcess(&closer);
  bpf_map_update_elem(&closed, &end, &closer, BPF_ANY);
}

SEC("cgroup/sock_release")
int on_sock_release(struct bpf_sock* sk) {
  __u64 cookie = bpf_get_socket_cookie(sk);
  // Refused, and its closer still refused: none of its datagrams got out since.
  if (bpf_map_lookup_elem(&refused_sockets, &cookie)) {
    bpf_map_delete_elem(&refused_sockets, &cookie);
    if (refusedCaller()) {
      closeQuietly(cookie);
    } else {
      keepClosedMaker(sk, cookie);
    }
  } else {
    keepClosedMaker(sk, cookie);
  }
  bpf_map_delete_elem(&creators, &cookie);
  bpf_map_delete_elem(&watch_pending, &cookie);
  return 1;
}

// The first packet of a socket marked for watching: its ends are set now, and it is told to the
// filter once. Every other packet costs a look at its socket's mark.
SEC("cgroup_skb/egress")
int on_egress(struct __sk_buff* skb) {
  struct bpf_sock* sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk || (sk->mark & TEY_MARK_MASK) != TEY_MARK_WATCH) return 1;
  if (sk->protocol != IPPROTO_TCP && sk->protocol != IPPROTO_UDP) return 1;
  __u64 cookie = bpf_get_socket_cookie(skb);
  if (!bpf_map_lookup_elem(&watch_pending, &cookie)) return 1;
  bpf_map_delete_elem(&watch_pending, &cookie);
  struct tey_watched* told = bpf_ringbuf_reserve(&watched, sizeof(*told), 0);
  if (!told) {
    countLost();
    return 1;
  }
  told->cookie = cookie;
  told->family = sk->family;
  told->protocol = sk->protocol;
  if (sk->family == AF_INET6) {
    told->localAddress[0] = sk->src_ip6[0];
    told->localAddress[1] = sk->src_ip6[1];
    told->localAddress[2] = sk->src_ip6[2];
    told->localAddress[3] = sk->src_ip6[3];
    told->remoteAddress[0] = sk->dst_ip6[0];
    told->remoteAddress[1] = sk->dst_ip6[1];
    told->remoteAddress[2] = sk->dst_ip6[2];
    told->remoteAddress[3] = sk->dst_ip6[3];
  } else {
    told->localAddress[0] = sk->src_ip4;
    told->localAddress[1] = told->localAddress[2] = told->localAddress[3] = 0;
    told->remoteAddress[0] = sk->dst_ip4;
    told->remoteAddress[1] = told->remoteAddress[2] = told->remoteAddress[3] = 0;
  }
  told->localPort = sk->src_port;
  told->remotePort = bpf_ntohs(sk->dst_port);
  told->ifindex = sk->bound_dev_if;
  told->unused = 0;
  bpf_ringbuf_submit(told, 0);
  return 1;
}

// Sockets made before the program was loaded are recorded by whoever first uses them.
SEC("cgroup/connect4")
int on_connect4(struct bpf_sock_addr* ctx) {
  if (foreignSocket(ctx)) return 1;
  if (!decideConnect(ctx, localIpv4(ctx->user_ip4))) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/connect6")
int on_connect6(struct bpf_sock_addr* ctx) {
  if (foreignSocket(ctx)) return 1;
  __u32 address[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (!decideConnect(ctx, localIpv6(address))) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/sendmsg4")
int on_sendmsg4(struct bpf_sock_addr* ctx) {
  if (foreignSocket(ctx)) return 1;
  if (!decideSendmsg(ctx, localIpv4(ctx->user_ip4))) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("cgroup/sendmsg6")
int on_sendmsg6(struct bpf_sock_addr* ctx) {
  if (foreignSocket(ctx)) return 1;
  __u32 address[4] = {ctx->user_ip6[0], ctx->user_ip6[1], ctx->user_ip6[2], ctx->user_ip6[3]};
  if (!decideSendmsg(ctx, localIpv6(address))) return 0;
  record(bpf_get_socket_cookie(ctx), BPF_NOEXIST);
  return 1;
}

SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
  // Another program now: the filter decides it afresh, before its next connect.
  __u32 tgid = callerTgid();
  if (tgid == 0) return 0;  // not of the filter's pid namespace: not its to decide
  forget(tgid);
  // An exec elsewhere connects elsewhere. A socket of this namespace held by such a process
  // (handed across) is decided again at the filter's look once a second.
  struct task_struct* current = bpf_get_current_task_btf();
  if (foreignTask(current)) return 0;
  struct tey_event* event = bpf_ringbuf_reserve(&events, sizeof(*event), 0);
  if (!event) return 0;  // the filter's own look at its holders every 50 ms remains
  event->kind = TEY_EVENT_EXEC;
  event->tgid = tgid;
  event->start = BPF_CORE_READ(current, group_leader, start_boottime);
  event->execId = BPF_CORE_READ(current, group_leader, self_exec_id);
  event->uid = effectiveUser(current);
  event->unused = 0;
  bpf_ringbuf_submit(event, 0);
  return 0;
}

// A process that ends, or moves to another cgroup, is no longer the one decided.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(on_exit, struct task_struct* task) {
  __u64 ids = bpf_get_current_pid_tgid();
  if ((__u32)ids != ids >> 32) return 0;  // a thread, not the process
  __u32 tgid = callerTgid();
  if (tgid != 0) forget(tgid);
  return 0;
}

SEC("tp_btf/cgroup_attach_task")
int BPF_PROG(on_cgroup_move, struct cgroup* to, const char* path, struct task_struct* task,
             bool threadgroup) {
  __u32 tgid = tgidOf(task);
  if (tgid != 0) forget(tgid);
  return 0;
}
