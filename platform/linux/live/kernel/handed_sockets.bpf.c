// In the kernel: the moment a connected socket changes hands. A process that receives one
// over a Unix socket (SCM_RIGHTS) or execs holding one is its new holder, and the socket is
// decided for that holder from its next packet on, not at the filter's next look at holders:
// refused when the filter refused the holder, held back while the filter has not decided it
// yet (for a moment at most, and only while a block is in force), passed once it passes. Only
// sockets of the filtered namespace with a far end the filter would block are followed. What
// the socket had received before it changed hands is still read by its new holder: only a hook
// that may fail a read could stop that, and kernels that refuse function tracing (fentry,
// fmod_ret, kprobes) to BPF have none. Tracepoints and cgroup hooks alone are used; where the
// kernel refuses them, the filter looks as before.
// The kernel's types come first: the helpers' headers are written against them.
// clang-format off
#include "vmlinux.h"
// clang-format on

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "platform/linux/live/kernel/handed_sockets_shared.h"
#include "platform/linux/live/kernel/local_destinations.bpf.h"
#include "platform/linux/live/kernel/pid_namespace.bpf.h"
#include "platform/linux/live/kernel/socket_creators_shared.h"

char LICENSE[] SEC("license") = "GPL";

// What the kernel's types do not carry (asm-generic's numbers).
#define AF_INET 2
#define AF_INET6 10
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define AF_UNIX 1
#define SOL_SOCKET 1
#define SCM_RIGHTS 1
#if defined(__TARGET_ARCH_arm64)
#define TEY_SYSCALL_NUMBER syscallno
#define TEY_NR_RECVMSG 212
#define TEY_NR_RECVMMSG 243
#else
#define TEY_SYSCALL_NUMBER orig_ax
#define TEY_NR_RECVMSG 47
#define TEY_NR_RECVMMSG 299
#endif

// How much of a message's control buffer is read for descriptors, and of recvmmsg(2)'s
// messages: more than any real program passes at once; the rest is left to the filter's look.
#define TEY_HANDED_MAX_CMSGS 4
#define TEY_HANDED_MAX_FDS_PER_MESSAGE 16
#define TEY_HANDED_MAX_MMSGS 4

// Descriptors past this many are not looked at when a process execs: their sockets are left
// to the filter's look.
#define TEY_HANDED_MAX_FDS 1024

// The socket owner program's verdicts on processes (its map, shared).
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, TEY_MAX_VERDICTS);
  __type(key, __u32);
  __type(value, struct tey_verdict);
} verdicts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, TEY_MAX_HANDED);
  __type(key, __u64);
  __type(value, struct tey_handed);
} handed SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 16);
} handed_told SEC(".maps");

// The filtered namespace's cookie, as in the socket owner program; 0: every namespace.
const volatile __u64 filter_netns = 0;

// Entries in handed: while there are none, a packet costs this one load.
__u64 handed_count = 0;

// Whether a socket in undecided hands is held back: only while the filter has blocks, as the
// filter sets it.
__u32 hold_back = 1;

enum { NO_VERDICT, VERDICT_REFUSES, VERDICT_PASSES };

// The filter's verdict on the holder, while the holder is the process it was given for.
static __always_inline int verdictOf(const struct tey_handed* holder) {
  __u32 tgid = holder->tgid;
  struct tey_verdict* entry = bpf_map_lookup_elem(&verdicts, &tgid);
  if (!entry || entry->start != holder->start || entry->execId != holder->execId ||
      entry->uid != holder->uid || bpf_ktime_get_boot_ns() >= entry->until) {
    return NO_VERDICT;
  }
  return entry->mark == 0 ? VERDICT_REFUSES : VERDICT_PASSES;
}

static __always_inline void tell(__u32 kind, __u64 cookie, const struct tey_handed* socket) {
  struct tey_handed_told* told = bpf_ringbuf_reserve(&handed_told, sizeof(*told), 0);
  if (!told) return;  // the filter's look at holders remains
  told->kind = kind;
  told->pad = 0;
  told->cookie = cookie;
  __builtin_memcpy(&told->socket, socket, sizeof(*socket));
  bpf_ringbuf_submit(told, 0);
}

static __always_inline void forgetHanded(__u64 cookie) {
  if (bpf_map_delete_elem(&handed, &cookie) == 0) __sync_fetch_and_add(&handed_count, -1);
}

enum { PASS, REFUSE, HOLD_BACK };

// What becomes of the socket's packet, read or write now. An undecided socket is settled here
// as soon as its holder's verdict is there, or its wait has ended.
static __always_inline int judge(__u64 cookie) {
  struct tey_handed* socket = bpf_map_lookup_elem(&handed, &cookie);
  if (!socket) return PASS;
  if (socket->state == TEY_HANDED_REFUSED) return REFUSE;
  const int verdict = verdictOf(socket);
  if (verdict == VERDICT_REFUSES) {
    // Told once, whichever CPU sees it first.
    if (__sync_val_compare_and_swap(&socket->state, TEY_HANDED_UNDECIDED, TEY_HANDED_REFUSED) ==
        TEY_HANDED_UNDECIDED) {
      tell(TEY_HANDED_TOLD_REFUSED, cookie, socket);
    }
    return REFUSE;
  }
  if (verdict == VERDICT_PASSES || bpf_ktime_get_boot_ns() >= socket->waitUntil) {
    forgetHanded(cookie);
    return PASS;
  }
  return HOLD_BACK;
}

// The cookie of the socket a file is, when it is a connected TCP or UDP socket of the filtered
// namespace with a far end the filter would block; its ends go into socket. 0 otherwise. The
// file may come from a descriptor table: everything is read as from any kernel address.
static __always_inline __u64 followedSocket(struct file* file, struct tey_handed* socket) {
  umode_t mode = BPF_CORE_READ(file, f_inode, i_mode);
  if ((mode & S_IFMT) != S_IFSOCK) return 0;
  struct socket* sock = BPF_CORE_READ(file, private_data);
  if (!sock || BPF_CORE_READ(sock, file) != file) return 0;  // a path to a socket, not one
  struct sock* sk = BPF_CORE_READ(sock, sk);
  if (!sk) return 0;
  __u16 family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != AF_INET && family != AF_INET6) return 0;
  __u16 protocol = BPF_CORE_READ(sk, sk_protocol);
  if (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) return 0;
  // Not connected: its connect, or each of its datagrams, is decided for the caller already.
  __u16 remotePort = BPF_CORE_READ(sk, __sk_common.skc_dport);
  if (remotePort == 0) return 0;
  if (filter_netns != 0 && BPF_CORE_READ(sk, __sk_common.skc_net.net, net_cookie) != filter_netns) {
    return 0;
  }
  // Every socket of the namespace has one from its making (the socket owner program asks).
  __u64 cookie = BPF_CORE_READ(sk, __sk_common.skc_cookie.counter);
  if (cookie == 0) return 0;
  if (family == AF_INET6) {
    BPF_CORE_READ_INTO(&socket->remoteAddress, sk, __sk_common.skc_v6_daddr.in6_u.u6_addr32);
    BPF_CORE_READ_INTO(&socket->localAddress, sk, __sk_common.skc_v6_rcv_saddr.in6_u.u6_addr32);
    if (localIpv6(socket->remoteAddress)) return 0;
  } else {
    socket->remoteAddress[0] = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    socket->localAddress[0] = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    if (localIpv4(socket->remoteAddress[0])) return 0;
  }
  socket->family = family;
  socket->protocol = protocol;
  socket->localPort = BPF_CORE_READ(sk, __sk_common.skc_num);
  socket->remotePort = bpf_ntohs(remotePort);
  return cookie;
}

// The file, if it is a followed socket, is now in the calling process's hands. tellUndecided:
// the filter learns of an undecided holder from this (it does of an exec by itself).
static __noinline void handedTo(struct file* file, int tellUndecided) {
  struct tey_handed socket = {};
  __u64 cookie = followedSocket(file, &socket);
  if (!cookie) return;
  struct task_struct* task = bpf_get_current_task_btf();
  socket.tgid = callerTgid();
  if (socket.tgid == 0) return;  // a process the filter's namespace cannot see
  socket.uid = BPF_CORE_READ(task, cred, euid.val);
  socket.start = BPF_CORE_READ(task, group_leader, start_boottime);
  socket.execId = BPF_CORE_READ(task, group_leader, self_exec_id);
  const int verdict = verdictOf(&socket);
  struct tey_handed* before = bpf_map_lookup_elem(&handed, &cookie);
  // A socket refused once stays refused: the filter cuts it.
  if (before && before->state == TEY_HANDED_REFUSED) return;
  if (verdict == VERDICT_PASSES) {
    if (before) forgetHanded(cookie);
    return;
  }
  if (verdict == NO_VERDICT && !*(volatile __u32*)&hold_back) return;
  socket.state = verdict == VERDICT_REFUSES ? TEY_HANDED_REFUSED : TEY_HANDED_UNDECIDED;
  socket.waitUntil = bpf_ktime_get_boot_ns() + TEY_HANDED_WAIT_NS;
  if (before) {
    if (bpf_map_update_elem(&handed, &cookie, &socket, BPF_EXIST) != 0) return;
  } else if (bpf_map_update_elem(&handed, &cookie, &socket, BPF_NOEXIST) == 0) {
    __sync_fetch_and_add(&handed_count, 1);
  } else {
    return;  // full: the filter's look at holders remains
  }
  if (socket.state == TEY_HANDED_REFUSED) {
    tell(TEY_HANDED_TOLD_REFUSED, cookie, &socket);
  } else if (tellUndecided) {
    tell(TEY_HANDED_TOLD_UNDECIDED, cookie, &socket);
  }
}

// The file behind a descriptor of the task, read as from any kernel address.
static __always_inline struct file* fileOf(struct task_struct* task, int fd) {
  struct fdtable* table = BPF_CORE_READ(task, files, fdt);
  if (!table || fd < 0 || (unsigned int)fd >= BPF_CORE_READ(table, max_fds)) return 0;
  struct file** fds = BPF_CORE_READ(table, fd);
  struct file* file = 0;
  bpf_probe_read_kernel(&file, sizeof(file), fds + fd);
  return file;
}

// The descriptors an SCM_RIGHTS message put in the calling process's table, from the control
// buffer of the message header at header (the user's): each is in its hands now.
static __noinline void receivedIn(struct task_struct* task, const struct user_msghdr* header) {
  struct user_msghdr message = {};
  if (bpf_probe_read_user(&message, sizeof(message), header) != 0) return;
  const char* control = message.msg_control;
  __u64 length = message.msg_controllen;
  if (!control || length < sizeof(struct cmsghdr)) return;
  __u64 offset = 0;
  for (int m = 0; m < TEY_HANDED_MAX_CMSGS; ++m) {
    struct cmsghdr part = {};
    if (offset + sizeof(part) > length ||
        bpf_probe_read_user(&part, sizeof(part), control + offset) != 0) {
      return;
    }
    if (part.cmsg_len < sizeof(part) || offset + part.cmsg_len > length) return;
    if (part.cmsg_level == SOL_SOCKET && part.cmsg_type == SCM_RIGHTS) {
      __u64 count = (part.cmsg_len - sizeof(part)) / sizeof(int);
      for (int i = 0; i < TEY_HANDED_MAX_FDS_PER_MESSAGE && i < count; ++i) {
        int fd = -1;
        if (bpf_probe_read_user(&fd, sizeof(fd), control + offset + sizeof(part) + i * 4) != 0) {
          return;
        }
        struct file* file = fileOf(task, fd);
        if (file) handedTo(file, 1);
      }
    }
    offset += (part.cmsg_len + 7) & ~7ull;  // CMSG_ALIGN
  }
}

// A message read from a Unix socket, with the descriptors it carried (SCM_RIGHTS) installed in
// the reader's table already; its header is the recvmsg(2) or recvmmsg(2) caller's own. Others
// (io_uring's, pidfd_getfd(2)'s) are left to the filter's look.
SEC("tp_btf/sock_recv_length")
int BPF_PROG(on_handed_receive, struct sock* sk, int ret, int flags) {
  if (ret < 0 || sk->__sk_common.skc_family != AF_UNIX) return 0;
  struct task_struct* task = bpf_get_current_task_btf();
  struct pt_regs* regs = (struct pt_regs*)bpf_task_pt_regs(task);
  if (!regs) return 0;
  long call = BPF_CORE_READ(regs, TEY_SYSCALL_NUMBER);
  const void* headers = (const void*)PT_REGS_PARM2_CORE_SYSCALL(regs);
  if (call == TEY_NR_RECVMSG) {
    receivedIn(task, headers);
  } else if (call == TEY_NR_RECVMMSG) {
    // The message being read is one of the first few; the others' buffers hold nothing yet.
    unsigned int count = (unsigned int)PT_REGS_PARM3_CORE_SYSCALL(regs);
    for (unsigned int i = 0; i < TEY_HANDED_MAX_MMSGS && i < count; ++i) {
      receivedIn(task,
                 (const struct user_msghdr*)((const char*)headers + i * sizeof(struct mmsghdr)));
    }
  }
  return 0;
}

struct fdScan {
  struct file** fds;
  unsigned long* open;
  unsigned long word;
  __u32 max;
};

static long scanFd(__u32 index, struct fdScan* scan) {
  if (index >= scan->max) return 1;
  if ((index & 63) == 0) {
    scan->word = 0;
    bpf_probe_read_kernel(&scan->word, sizeof(scan->word), scan->open + index / 64);
  }
  if (!(scan->word & (1ul << (index & 63)))) return 0;
  struct file* file = 0;
  bpf_probe_read_kernel(&file, sizeof(file), scan->fds + index);
  if (file) handedTo(file, 0);
  return 0;
}

// A process that execs is another program holding the same descriptors (those it inherited
// included, once their maker has gone): its sockets are decided for it from its first packet.
SEC("tp_btf/sched_process_exec")
int BPF_PROG(on_handed_exec, struct task_struct* task, pid_t old_pid, struct linux_binprm* bprm) {
  struct task_struct* current = bpf_get_current_task_btf();
  struct fdtable* table = BPF_CORE_READ(current, files, fdt);
  if (!table) return 0;
  struct fdScan scan = {};
  scan.max = BPF_CORE_READ(table, max_fds);
  scan.fds = BPF_CORE_READ(table, fd);
  scan.open = BPF_CORE_READ(table, open_fds);
  if (scan.max > TEY_HANDED_MAX_FDS) scan.max = TEY_HANDED_MAX_FDS;
  bpf_loop(scan.max, scanFd, &scan, 0);
  return 0;
}

static __always_inline int onPacket(struct __sk_buff* skb) {
  if (*(volatile __u64*)&handed_count == 0 || !skb->sk) return PASS;
  return judge(bpf_get_socket_cookie(skb));
}

// Whether the packet (from its network header on) is a TCP reset.
static __always_inline int tcpReset(struct __sk_buff* skb) {
  __u8 first = 0;
  if (bpf_skb_load_bytes(skb, 0, &first, 1) != 0) return 0;
  __u32 header = 0;
  __u8 protocol = 0;
  if (first >> 4 == 4) {
    header = (first & 0xf) * 4;
    if (bpf_skb_load_bytes(skb, 9, &protocol, 1) != 0) return 0;
  } else {
    header = 40;  // a TCP segment of this host's own carries no extension headers
    if (bpf_skb_load_bytes(skb, 6, &protocol, 1) != 0) return 0;
  }
  __u8 flags = 0;
  if (protocol != IPPROTO_TCP || bpf_skb_load_bytes(skb, header + 13, &flags, 1) != 0) return 0;
  return flags & 0x04;
}

// The reset that ends a refused connection (the filter's cut) still tells the far end.
SEC("cgroup_skb/egress")
int on_handed_egress(struct __sk_buff* skb) {
  const int judged = onPacket(skb);
  return judged == PASS || (judged == REFUSE && tcpReset(skb));
}

SEC("cgroup_skb/ingress")
int on_handed_ingress(struct __sk_buff* skb) { return onPacket(skb) == PASS; }

SEC("cgroup/sock_release")
int on_handed_release(struct bpf_sock* sk) {
  if (*(volatile __u64*)&handed_count != 0) forgetHanded(bpf_get_socket_cookie(sk));
  return 1;
}
