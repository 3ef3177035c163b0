/*
 * Loads the BPF program into the kernel, attaches it, and then exchanges data with it through its
 * maps and two ring buffers. load() does each step that can fail and hands out an object only when
 * all have succeeded, so the other methods use the maps without checking them. Creators, closed
 * ports and the lost count are read from the kernel, while verdicts are written to it. Ring buffer
 * records reach C++ through pointers in Loaded that are set only while a consume call runs, so two
 * reads of the same buffer must not overlap.
 */
#include "platform/linux/live/socket_creators.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "platform/linux/live/socket_creators.skel.h"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#include "platform/linux/live/live_firewall.h"
#include "platform/linux/live/socket_creators_shared.h"

namespace tey {

// The BPF side and the C++ side define the marks separately. If they drift apart, the build stops
// here instead of the two disagreeing at run time.
static_assert(TEY_MARK_MASK == kMarkMask && TEY_MARK_ALLOW == kMarkAllow &&
              TEY_MARK_WATCH == kMarkWatch);

namespace {

// libbpf's warnings, kept for the failure's text instead of printed.
thread_local std::string* libbpfSaid = nullptr;

// Each non-empty message overwrites the one before. With no string set for this thread, which is
// the case outside load(), messages are discarded.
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
    // A variable number of optional fields stands before " - ", so the type is looked for after it
    // and not by position. "30 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" gives
    // type "cgroup2", root "/" and point "/sys/fs/cgroup".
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
    // A mount that cannot be opened is no failure yet: the next line is tried, and after the last
    // one the temporary mount.
    const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  char folder[] = "/tmp/tey-cgroup2-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    why = "no cgroup v2 hierarchy is mounted and no folder to mount one could be made";
    return -1;
  }
  // The order matters below: the root is opened while it is mounted, then detached, and only then
  // can the folder be removed, since a mount point in use cannot be.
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
  // The socket is made only to be asked: it belongs to the network namespace of its maker.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::uint64_t cookie = 0;
  socklen_t length = sizeof(cookie);
  const bool got = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0;
  ::close(fd);
  if (!got) return std::nullopt;
  return cookie;
}

}  // namespace

// Owns whatever load() has acquired so far, so that an early return releases exactly that. Null
// and -1 mean "not acquired".
struct SocketCreators::Loaded {
  socket_creators* skeleton = nullptr;
  ring_buffer* events = nullptr;
  ring_buffer* watched = nullptr;
  std::vector<WatchedSocket>* told = nullptr;
  std::vector<bpf_link*> links;
  int cgroupFd = -1;
  // Borrowed from the caller of readEvents(), and null outside that call.
  const std::function<void(const OwnerEvent&)>* onEvent = nullptr;

  // Who the kernel says made a socket this process makes now.
  std::optional<pid_t> makerOfOwnSocket() const {
#ifndef SO_COOKIE
    constexpr int SO_COOKIE = 57;  // asm-generic's
#endif
    // Works only once on_sock_create is attached, because that hook writes the record looked up
    // below.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::uint64_t cookie = 0;
    socklen_t length = sizeof(cookie);
    tey_creator found{};
    // The lookup has to come before the close: releasing the socket makes on_sock_release delete
    // its entry.
    const bool recorded =
        ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 &&
        bpf_map_lookup_elem(bpf_map__fd(skeleton->maps.creators), &cookie, &found) == 0;
    ::close(fd);
    if (!recorded) return std::nullopt;
    return static_cast<pid_t>(found.tgid);
  }

  // The ring buffers go before the skeleton whose maps they read. The links were made one by one
  // and not through the skeleton, so they are destroyed here.
  ~Loaded() {
    if (events) ring_buffer__free(events);
    if (watched) ring_buffer__free(watched);
    for (auto* link : links) bpf_link__destroy(link);
    if (skeleton) socket_creators__destroy(skeleton);
    if (cgroupFd >= 0) ::close(cgroupFd);
  }
};

SocketCreators::SocketCreators(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
SocketCreators::~SocketCreators() = default;

std::variant<std::unique_ptr<SocketCreators>, Failure> SocketCreators::load() {
  // libbpf has one print callback for the whole process, so it is set once. The text still goes to
  // the loading thread's own string.
  static std::once_flag quiet;
  std::call_once(quiet, [] { libbpf_set_print(keepWarnings); });
  std::string said;
  libbpfSaid = &said;
  // Clears the pointer on every return, since said ends with this function. It is declared before
  // loaded, so warnings given while loaded is torn down still find the string.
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
  // Opening and loading are separate steps because read-only data such as filter_netns can be set
  // only in between.
  loaded->skeleton = socket_creators__open();
  if (!loaded->skeleton) return failed("cannot open the socket owner program", errno);
  // The verdicts are for this network namespace's connects alone, like the rules.
  if (const auto netns = currentNetnsCookie()) loaded->skeleton->rodata->filter_netns = *netns;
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
    // Kept at once, so that a failure at a later program detaches this one too.
    loaded->links.push_back(link);
  }
  if (bpf_link* link = bpf_program__attach_cgroup(programs.on_egress, loaded->cgroupFd)) {
    loaded->links.push_back(link);
  } else {
    return failed("cannot attach on_egress to the cgroup root", errno);
  }
  // These are tracepoints, whose attach point comes from the program's section name, so no cgroup
  // descriptor is needed.
  for (bpf_program* program : {programs.on_exec, programs.on_exit, programs.on_cgroup_move}) {
    bpf_link* link = bpf_program__attach(program);
    if (!link) return failed(std::string("cannot attach ") + bpf_program__name(program), errno);
    loaded->links.push_back(link);
  }
  // The callback gets a plain pointer to Loaded. It stays valid when the unique_ptr is moved into
  // the finished object, as the heap address does not change.
  loaded->events = ring_buffer__new(
      bpf_map__fd(loaded->skeleton->maps.events),
      [](void* context, void* data, std::size_t size) {
        auto* self = static_cast<Loaded*>(context);
        // Skipped records also return 0, because a negative value would stop the consume call.
        if (size < sizeof(tey_event) || self->onEvent == nullptr) return 0;
        tey_event raw;
        std::memcpy(&raw, data, sizeof(raw));
        if (raw.kind == TEY_EVENT_EXEC) {
          // The cgroup is passed as 0 here, unlike in creatorOf(), so it must not be compared for
          // an exec event.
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
  // A buffer of its own lets takeWatched() drain sockets without delivering owner events, and
  // keeps them from waking eventsFd().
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
        // The source's size sets the length, so the arrays in WatchedSocket must be at least as
        // large as those in tey_watched.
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
  // The kernel names processes by their IDs on the machine. A filter in a PID namespace of its
  // own (a container's) knows them by others, and would decide whatever its /proc shows under
  // the machine's number (mostly nothing: "no owner", allowed), so it does without.
  if (const auto maker = loaded->makerOfOwnSocket(); maker && *maker != ::getpid()) {
    // Reached only on a proven difference, for example getpid() giving 7 where the kernel recorded
    // 41207. If the maker could not be read, loading goes on.
    return Failure{
        "the kernel's process IDs are not this filter's (it runs in a PID namespace of its own)",
        0};
  }
  return std::unique_ptr<SocketCreators>(new SocketCreators(std::move(loaded)));
}

// Nothing is returned for a socket made before loading and not used since, or for one pushed out
// of the LRU map. The process may have ended meanwhile; start tells it from a later one with the
// same ID.
std::optional<SocketCreator> SocketCreators::creatorOf(std::uint64_t cookie) const {
  tey_creator found{};
  if (bpf_map_lookup_elem(bpf_map__fd(loaded_->skeleton->maps.creators), &cookie, &found) != 0) {
    return std::nullopt;
  }
  return SocketCreator{static_cast<pid_t>(found.tgid), static_cast<uid_t>(found.uid), found.cgroup,
                       found.start, found.execId};
}

// The key has no address, so sockets on one port at different addresses share an entry.
std::optional<SocketCreator> SocketCreators::makerOfClosed(int protocol, std::uint16_t port) const {
  const tey_local_end end{static_cast<__u32>(protocol), port};
  tey_creator found{};
  if (bpf_map_lookup_elem(bpf_map__fd(loaded_->skeleton->maps.closed), &end, &found) != 0) {
    return std::nullopt;
  }
  return SocketCreator{static_cast<pid_t>(found.tgid), static_cast<uid_t>(found.uid), found.cgroup,
                       found.start, found.execId};
}

// Holds one verdict per process ID, a newer one replacing the older. start and execId go with it
// because the ID alone may later mean another process or program. Returns false when the kernel
// does not take the entry.
bool SocketCreators::decide(const SocketCreator& process, std::uint32_t mark,
                            std::uint64_t realUntil) const {
  const __u32 key = static_cast<__u32>(process.pid);
  tey_verdict entry{};
  entry.start = process.start;
  entry.execId = process.execId;
  entry.until = realUntil;
  entry.uid = process.uid;
  entry.mark = mark;
  return bpf_map_update_elem(bpf_map__fd(loaded_->skeleton->maps.verdicts), &key, &entry,
                             BPF_ANY) == 0;
}

void SocketCreators::forgetVerdicts() const {
  const int map = bpf_map__fd(loaded_->skeleton->maps.verdicts);
  // Keys first, then the deletes: deleting while walking may skip some.
  std::vector<__u32> keys;
  __u32 key = 0;
  // With keys 12 and 40, null yields 12, 12 yields 40, and 40 ends the walk. previous points into
  // the vector, which is fine because it is used before the next emplace_back can move the
  // elements.
  for (const void* previous = nullptr; bpf_map_get_next_key(map, previous, &key) == 0;
       previous = &keys.emplace_back(key)) {
  }
  for (const auto k : keys) bpf_map_delete_elem(map, &k);
}

std::vector<WatchedSocket> SocketCreators::takeWatched() {
  std::vector<WatchedSocket> told;
  // The callback appends to this local vector during the consume call, and the pointer is cleared
  // before the vector is returned.
  loaded_->told = &told;
  ring_buffer__consume(loaded_->watched);  // reads the shared pages: no system call when empty
  loaded_->told = nullptr;
  return told;
}

// The count stays 0 if the lookup fails, so 0 can also mean that it was not read.
std::uint64_t SocketCreators::watchLost() const {
  const __u32 first = 0;
  __u64 count = 0;
  bpf_map_lookup_elem(bpf_map__fd(loaded_->skeleton->maps.watch_lost), &first, &count);
  return count;
}

// The descriptor belongs to the ring buffer and must not be closed by the caller. When it is
// readable, readEvents() takes the events.
int SocketCreators::eventsFd() const { return ring_buffer__epoll_fd(loaded_->events); }

// onEvent runs on the calling thread, once per event, before this returns.
void SocketCreators::readEvents(const std::function<void(const OwnerEvent&)>& onEvent) {
  loaded_->onEvent = &onEvent;
  ring_buffer__consume(loaded_->events);
  loaded_->onEvent = nullptr;
}

}  // namespace tey
