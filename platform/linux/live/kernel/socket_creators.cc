#include "platform/linux/live/kernel/socket_creators.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// The skeleton holds the compiled program as one long string.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverlength-strings"
#endif
#include "platform/linux/live/kernel/socket_creators.skel.h"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#include "platform/linux/live/kernel/handed_sockets.h"
#include "platform/linux/live/kernel/live_firewall.h"
#include "platform/linux/live/kernel/socket_creators_shared.h"

namespace tey {

static_assert(TEY_MARK_MASK == kMarkMask && TEY_MARK_ALLOW == kMarkAllow &&
              TEY_MARK_WATCH == kMarkWatch && TEY_MARK_SENT == kMarkSent);

namespace {

// libbpf's warnings, kept for the failure's text instead of printed.
thread_local std::string* libbpfSaid = nullptr;

int keepWarnings(libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || libbpfSaid == nullptr) return 0;
  char line[512];
  std::vsnprintf(line, sizeof(line), format, args);
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) *libbpfSaid = text;  // the last one is the cause
  return 0;
}

// A descriptor of the cgroup v2 root: the mounted hierarchy where this mount namespace shows
// one, else one mounted for the moment (a namespace made by "ip netns exec" shows none).
int openCgroupRoot(std::string& why) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (root != "/") continue;  // a subtree bound elsewhere is not the root
    const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  char folder[] = "/tmp/tey-cgroup2-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    why = "no cgroup v2 hierarchy is mounted and no folder to mount one could be made";
    return -1;
  }
  int fd = -1;
  if (::mount("cgroup2", folder, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
    fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::umount2(folder, MNT_DETACH);  // the descriptor keeps what it needs
  } else {
    why = Failure::fromErrno("no cgroup v2 hierarchy is mounted, and mounting one failed").text();
  }
  ::rmdir(folder);
  return fd;
}

// The cookie of this process's network namespace; nothing before Linux 5.14.
std::optional<std::uint64_t> currentNetnsCookie() {
#ifndef SO_NETNS_COOKIE
  constexpr int SO_NETNS_COOKIE = 71;  // asm-generic's
#endif
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::uint64_t cookie = 0;
  socklen_t length = sizeof(cookie);
  const bool got = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0;
  ::close(fd);
  if (!got) return std::nullopt;
  return cookie;
}

// The filter's pid namespace as the kernel names it (its inode), when it is not the first one.
std::optional<std::uint32_t> ownPidNamespace() {
  constexpr std::uint32_t kFirstPidNamespace = 0xeffffffc;  // the kernel's PROC_PID_INIT_INO
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
  const auto inode = static_cast<std::uint32_t>(ns.st_ino);
  if (inode == kFirstPidNamespace) return std::nullopt;
  return inode;
}

}  // namespace

struct SocketCreators::Loaded {
  socket_creators* skeleton = nullptr;
  ring_buffer* events = nullptr;
  ring_buffer* watched = nullptr;
  std::vector<WatchedSocket>* told = nullptr;
  std::vector<bpf_link*> links;
  int cgroupFd = -1;
  int verdictsGiven = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Watching verdicts given, and how many of them reviewVerdicts() found gone; one at the start
  // stands for the sockets an earlier run marked.
  std::atomic<std::uint64_t> watchGiven{1};
  std::atomic<std::uint64_t> watchGone{0};
  std::optional<std::uint64_t> quietSince;  // reviewVerdicts()'s: none held since watchGiven was
  const std::function<void(const OwnerEvent&)>* onEvent = nullptr;
  // Told through events, so it goes after them.
  std::unique_ptr<HandedSockets> handed;
  std::string handOver;

  // Who the kernel says made a socket this process makes now.
  std::optional<pid_t> makerOfOwnSocket() const {
#ifndef SO_COOKIE
    constexpr int SO_COOKIE = 57;  // asm-generic's
#endif
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::uint64_t cookie = 0;
    socklen_t length = sizeof(cookie);
    tey_creator found{};
    const bool recorded =
        ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 &&
        bpf_map_lookup_elem(bpf_map__fd(skeleton->maps.creators), &cookie, &found) == 0;
    ::close(fd);
    if (!recorded) return std::nullopt;
    return static_cast<pid_t>(found.tgid);
  }

  ~Loaded() {
    if (events) ring_buffer__free(events);
    if (watched) ring_buffer__free(watched);
    for (auto* link : links) bpf_link__destroy(link);
    if (skeleton) socket_creators__destroy(skeleton);
    if (cgroupFd >= 0) ::close(cgroupFd);
    if (verdictsGiven >= 0) ::close(verdictsGiven);
  }
};

SocketCreators::SocketCreators(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
SocketCreators::~SocketCreators() = default;

std::variant<std::unique_ptr<SocketCreators>, Failure> SocketCreators::load() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { libbpf_set_print(keepWarnings); });
  std::string said;
  libbpfSaid = &said;
  struct Reset {
    ~Reset() { libbpfSaid = nullptr; }
  } reset;
  const auto failed = [&](const std::string& what, int error) {
    Failure failure{what, error};
    if (!said.empty()) failure.what += " (" + said + ")";
    return failure;
  };

  auto loaded = std::make_unique<Loaded>();
  std::string why;
  loaded->cgroupFd = openCgroupRoot(why);
  if (loaded->cgroupFd < 0) return Failure{why, 0};
  loaded->skeleton = socket_creators__open();
  if (!loaded->skeleton) return failed("cannot open the socket owner program", errno);
  // The verdicts are for this network namespace's connects alone, like the rules.
  if (const auto netns = currentNetnsCookie()) loaded->skeleton->rodata->filter_netns = *netns;
  // In a container, the pids the filter reads in /proc are its own namespace's.
  if (const auto pidns = ownPidNamespace()) loaded->skeleton->rodata->filter_pidns_inum = *pidns;
  if (socket_creators__load(loaded->skeleton) != 0) {
    return failed("the kernel refused the socket owner program", errno);
  }
  auto& programs = loaded->skeleton->progs;
  for (bpf_program* program :
       {programs.on_sock_create, programs.on_sock_release, programs.on_connect4,
        programs.on_connect6, programs.on_sendmsg4, programs.on_sendmsg6}) {
    bpf_link* link = bpf_program__attach_cgroup(program, loaded->cgroupFd);
    if (!link) {
      return failed(
          std::string("cannot attach ") + bpf_program__name(program) + " to the cgroup root",
          errno);
    }
    loaded->links.push_back(link);
  }
  if (bpf_link* link = bpf_program__attach_cgroup(programs.on_egress, loaded->cgroupFd)) {
    loaded->links.push_back(link);
  } else {
    return failed("cannot attach on_egress to the cgroup root", errno);
  }
  for (bpf_program* program : {programs.on_exec, programs.on_exit, programs.on_cgroup_move}) {
    bpf_link* link = bpf_program__attach(program);
    if (!link) return failed(std::string("cannot attach ") + bpf_program__name(program), errno);
    loaded->links.push_back(link);
  }
  loaded->events = ring_buffer__new(
      bpf_map__fd(loaded->skeleton->maps.events),
      [](void* context, void* data, std::size_t size) {
        auto* self = static_cast<Loaded*>(context);
        if (size < sizeof(tey_event) || self->onEvent == nullptr) return 0;
        tey_event raw;
        std::memcpy(&raw, data, sizeof(raw));
        if (raw.kind == TEY_EVENT_EXEC) {
          const auto pid = static_cast<pid_t>(raw.tgid);
          (*self->onEvent)({pid,
                            OwnerEvent::Kind::exec,
                            {pid, static_cast<uid_t>(raw.uid), 0, raw.start, raw.execId}});
        } else if (raw.kind == TEY_EVENT_REFUSED) {
          (*self->onEvent)({static_cast<pid_t>(raw.tgid), OwnerEvent::Kind::refused, {}});
        }
        return 0;
      },
      loaded.get(), nullptr);
  if (!loaded->events) return failed("cannot read the socket owner program's events", errno);
  loaded->watched = ring_buffer__new(
      bpf_map__fd(loaded->skeleton->maps.watched),
      [](void* context, void* data, std::size_t size) {
        auto* self = static_cast<Loaded*>(context);
        if (size < sizeof(tey_watched) || self->told == nullptr) return 0;
        tey_watched raw;
        std::memcpy(&raw, data, sizeof(raw));
        WatchedSocket socket;
        socket.cookie = raw.cookie;
        socket.family = static_cast<int>(raw.family);
        socket.protocol = static_cast<int>(raw.protocol);
        std::memcpy(socket.localAddress.data(), raw.localAddress, sizeof(raw.localAddress));
        std::memcpy(socket.remoteAddress.data(), raw.remoteAddress, sizeof(raw.remoteAddress));
        socket.localPort = static_cast<std::uint16_t>(raw.localPort);
        socket.remotePort = static_cast<std::uint16_t>(raw.remotePort);
        socket.ifindex = raw.ifindex;
        self->told->push_back(socket);
        return 0;
      },
      loaded.get(), nullptr);
  if (!loaded->watched) {
    return failed("cannot read the socket owner program's watched sockets", errno);
  }
  auto handed = HandedSockets::load(bpf_map__fd(loaded->skeleton->maps.verdicts), loaded->cgroupFd,
                                    loaded->skeleton->rodata->filter_netns,
                                    loaded->skeleton->rodata->filter_pidns_inum, loaded->events);
  if (auto* followed = std::get_if<std::unique_ptr<HandedSockets>>(&handed)) {
    loaded->handed = std::move(*followed);
    loaded->handOver =
        "socket hand-over: decided by the kernel as a descriptor is received or its holder execs "
        "(eBPF)";
  } else {
    loaded->handOver = "socket hand-over: found by the look at holders every 50 ms (" +
                       std::get<Failure>(handed).text() + (said.empty() ? ")" : ": " + said + ")");
  }
  // The kernel names processes by their IDs on the machine. A filter in a PID namespace of its
  // own (a container's) knows them by others, and would decide whatever its /proc shows under
  // the machine's number (mostly nothing: "no owner", allowed), so it does without.
  if (const auto maker = loaded->makerOfOwnSocket(); maker && *maker != ::getpid()) {
    return Failure{
        "the kernel's process IDs are not this filter's (it runs in a PID namespace of its own)",
        0};
  }
  // A /proc mounted by another PID namespace than the filter's shows others' numbers.
  char self[32] = {};
  if (::readlink("/proc/self", self, sizeof(self) - 1) > 0 && std::atol(self) != ::getpid()) {
    return Failure{"this filter's /proc is another PID namespace's", 0};
  }
  return std::unique_ptr<SocketCreators>(new SocketCreators(std::move(loaded)));
}

std::optional<SocketCreator> SocketCreators::creatorOf(std::uint64_t cookie) const {
  tey_creator found{};
  if (bpf_map_lookup_elem(bpf_map__fd(loaded_->skeleton->maps.creators), &cookie, &found) != 0) {
    return std::nullopt;
  }
  return SocketCreator{static_cast<pid_t>(found.tgid), static_cast<uid_t>(found.uid), found.cgroup,
                       found.start, found.execId};
}

std::optional<SocketCreator> SocketCreators::makerOfClosed(int protocol, std::uint16_t port) const {
  const tey_local_end end{static_cast<__u32>(protocol), port};
  tey_creator found{};
  if (bpf_map_lookup_elem(bpf_map__fd(loaded_->skeleton->maps.closed), &end, &found) != 0) {
    return std::nullopt;
  }
  return SocketCreator{static_cast<pid_t>(found.tgid), static_cast<uid_t>(found.uid), found.cgroup,
                       found.start, found.execId};
}

bool SocketCreators::decide(const SocketCreator& process, std::uint32_t mark,
                            std::uint64_t realUntil) const {
  const __u32 key = static_cast<__u32>(process.pid);
  tey_verdict entry{};
  entry.start = process.start;
  entry.execId = process.execId;
  entry.until = realUntil;
  entry.uid = process.uid;
  entry.mark = mark;
  if (bpf_map_update_elem(bpf_map__fd(loaded_->skeleton->maps.verdicts), &key, &entry, BPF_ANY) !=
      0) {
    return false;
  }
  // After the update: a review that finds this verdict missing has not seen it yet.
  if (mark == kMarkWatch) loaded_->watchGiven.fetch_add(1);
  if (loaded_->verdictsGiven >= 0) {
    const std::uint64_t one = 1;
    while (::write(loaded_->verdictsGiven, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void SocketCreators::forgetVerdicts() const {
  const int map = bpf_map__fd(loaded_->skeleton->maps.verdicts);
  // Keys first, then the deletes: deleting while walking may skip some.
  std::vector<__u32> keys;
  __u32 key = 0;
  for (const void* previous = nullptr; bpf_map_get_next_key(map, previous, &key) == 0;
       previous = &keys.emplace_back(key)) {
  }
  for (const auto k : keys) bpf_map_delete_elem(map, &k);
}

std::vector<WatchedSocket> SocketCreators::takeWatched() {
  std::vector<WatchedSocket> told;
  loaded_->told = &told;
  ring_buffer__consume(loaded_->watched);  // reads the shared pages: no system call when empty
  loaded_->told = nullptr;
  return told;
}

std::uint64_t SocketCreators::watchLost() const {
  const __u32 first = 0;
  __u64 count = 0;
  bpf_map_lookup_elem(bpf_map__fd(loaded_->skeleton->maps.watch_lost), &first, &count);
  return count;
}

SocketCreators::HeldVerdicts SocketCreators::heldVerdicts() const {
  HeldVerdicts held;
  const int map = bpf_map__fd(loaded_->skeleton->maps.verdicts);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const std::uint64_t boot = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 +
                             static_cast<std::uint64_t>(now.tv_nsec);
  constexpr __u32 kChunk = 128;
  std::vector<__u32> keys(kChunk);
  std::vector<tey_verdict> values(kChunk);
  __u64 batch = 0;
  for (bool first = true;; first = false) {
    __u32 count = kChunk;
    const int result = bpf_map_lookup_batch(map, first ? nullptr : &batch, &batch, keys.data(),
                                            values.data(), &count, nullptr);
    if (result != 0 && errno != ENOENT) {
      // No batches (before Linux 5.6): whether any is held says enough.
      __u32 key = 0;
      held.any = held.refusing = held.watching = bpf_map_get_next_key(map, nullptr, &key) == 0;
      return held;
    }
    for (__u32 i = 0; i < count; ++i) {
      if (values[i].until <= boot) continue;  // past its end: the kernel drops it at its next use
      // A process that ended before its verdict was written (decided at an exec it outlived
      // by a moment) leaves it behind, where nothing would delete it.
      if (::kill(static_cast<pid_t>(keys[i]), 0) != 0 && errno == ESRCH) {
        bpf_map_delete_elem(map, &keys[i]);
        continue;
      }
      held.any = true;
      held.refusing = held.refusing || values[i].mark == 0;
      held.watching = held.watching || values[i].mark == kMarkWatch;
    }
    if (result != 0) return held;  // ENOENT: that was the last
  }
}

bool SocketCreators::mayMarkWatched() const {
  return loaded_->watchGiven.load() != loaded_->watchGone.load();
}

SocketCreators::HeldVerdicts SocketCreators::reviewVerdicts() {
  // Taken before the look: a verdict given meanwhile counts as not yet seen gone.
  const auto given = loaded_->watchGiven.load();
  const auto held = heldVerdicts();
  if (held.watching) {
    loaded_->quietSince.reset();
  } else if (loaded_->quietSince == given) {
    // A second with none held: a socket marked before the last one ended has been looked for.
    loaded_->watchGone.store(given);
  } else {
    loaded_->quietSince = given;
  }
  return held;
}

namespace {

// Takes each key's per-CPU counts of a per-CPU hash map, summed, and deletes it.
void takeCounts(int map, const std::function<void(__u32, std::uint64_t)>& onCounted) {
  // Keys first: deleting while walking may skip some. Each count is taken and deleted at once,
  // so a refusal counted meanwhile starts the next second's.
  std::vector<__u32> keys;
  __u32 key = 0;
  for (const void* previous = nullptr; bpf_map_get_next_key(map, previous, &key) == 0;
       previous = &keys.emplace_back(key)) {
  }
  if (keys.empty()) return;
  static const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return;
  std::vector<__u64> perCpu(static_cast<std::size_t>(cpus));
  for (const auto k : keys) {
    if (bpf_map_lookup_and_delete_elem(map, &k, perCpu.data()) != 0) {
      // Kernels before 5.14 cannot take a per-CPU count and delete it in one call.
      if (bpf_map_lookup_elem(map, &k, perCpu.data()) != 0) continue;
      bpf_map_delete_elem(map, &k);
    }
    std::uint64_t total = 0;
    for (const auto count : perCpu) total += count;
    if (total > 0) onCounted(k, total);
  }
}

}  // namespace

void SocketCreators::takeRefusals(const std::function<void(pid_t, std::uint64_t)>& onCounted) {
  takeCounts(bpf_map__fd(loaded_->skeleton->maps.refusals),
             [&](__u32 key, std::uint64_t count) { onCounted(static_cast<pid_t>(key), count); });
}

void SocketCreators::takeShareRefusals(const std::function<void(uid_t, std::uint64_t)>& onCounted) {
  takeCounts(bpf_map__fd(loaded_->skeleton->maps.share_refusals),
             [&](__u32 key, std::uint64_t count) { onCounted(static_cast<uid_t>(key), count); });
}

int SocketCreators::verdictsFd() const { return loaded_->verdictsGiven; }

void SocketCreators::drainVerdicts() const {
  std::uint64_t count = 0;
  while (::read(loaded_->verdictsGiven, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

int SocketCreators::eventsFd() const { return ring_buffer__epoll_fd(loaded_->events); }

int SocketCreators::closedNoticeFilter() const {
  return bpf_program__fd(loaded_->skeleton->progs.closed_notice);
}

void SocketCreators::readEvents(const std::function<void(const OwnerEvent&)>& onEvent) {
  loaded_->onEvent = &onEvent;
  if (loaded_->handed) loaded_->handed->tellTo(&onEvent);
  ring_buffer__consume(loaded_->events);
  if (loaded_->handed) loaded_->handed->tellTo(nullptr);
  loaded_->onEvent = nullptr;
}

std::string SocketCreators::handOver() const { return loaded_->handOver; }

void SocketCreators::holdBackHandedSockets(bool on) const {
  if (loaded_->handed) loaded_->handed->holdBack(on);
}

}  // namespace tey
