// Who made each socket, as the kernel saw it: a small eBPF program on the cgroup socket hooks
// records the creating process of every socket (and of every socket first used after it was
// loaded) by the socket's cookie, and reports each exec. It also keeps the filter's verdicts on
// processes and repeats them at connect. Needs BPF, cgroup v2, BTF and root.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/failure.h"

namespace tey {

struct SocketCreator {
  pid_t pid = 0;  // the process (thread group), not the thread
  uid_t uid = 0;
  std::uint64_t cgroup = 0;  // the cgroup v2 id, the inode of its folder
  std::uint64_t start = 0;   // its start, nanoseconds of boot time (0: not known)
  std::uint64_t execId = 0;  // how many times it had execed, as the kernel counts
};

// A socket the kernel marked for watching, as it told it at the socket's first packet.
struct WatchedSocket {
  std::uint64_t cookie = 0;
  int family = 0;  // the socket's own: an IPv6 one talking IPv4 has mapped addresses
  int protocol = 0;
  std::array<std::uint8_t, 16> localAddress{};
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  std::uint32_t ifindex = 0;  // the device it is bound to, 0 for none
};

struct OwnerEvent {
  enum class Kind { exec, refused, handedUndecided, handedRefused };
  // exec: the process became another program; refused: the kernel refused a connect or a
  // datagram of a process the filter had found blocked, the first since takeRefusals() last
  // took its count (so at most once a second each; the others are only counted).
  // handedUndecided: a connected socket went to a process the kernel holds no verdict for (its
  // packets are held back until it has one); handedRefused: one is held by a process the filter
  // refused, and the kernel refuses its packets from now on.
  pid_t pid;
  Kind kind = Kind::exec;
  SocketCreator process;   // exec: the process as it became, with its user; handed: the holder
  WatchedSocket socket{};  // handed: the socket, as the kernel saw it then
};

// creatorOf(), decide(), forgetVerdicts(), watchLost(), heldVerdicts() and mayMarkWatched() are
// thread-safe (system calls on the kernel's maps); eventsFd(), readEvents(), reviewVerdicts() and
// takeRefusals() and takeShareRefusals() belong to one thread, takeWatched() to one thread.
class SocketCreators {
 public:
  // Loads the program and attaches it to the root of the cgroup v2 hierarchy. The failure says
  // what is missing.
  static std::variant<std::unique_ptr<SocketCreators>, Failure> load();
  ~SocketCreators();
  SocketCreators(const SocketCreators&) = delete;
  SocketCreators& operator=(const SocketCreators&) = delete;

  std::optional<SocketCreator> creatorOf(std::uint64_t cookie) const;
  // The maker of the datagram socket that last closed on this local port (protocol UDP or
  // UDP-Lite), as the kernel recorded it at the closing.
  std::optional<SocketCreator> makerOfClosed(int protocol, std::uint16_t port) const;

  // From now on the kernel decides the connects of this process while it is that process (the
  // same start, exec count and user) and until realUntil (CLOCK_BOOTTIME): mark 0 refuses its
  // connects and datagrams to other than local destinations; another mark is set on each
  // socket it connects. False when the kernel's table is full or the call fails: the queue
  // decides then.
  bool decide(const SocketCreator& process, std::uint32_t mark, std::uint64_t realUntil) const;
  // Every verdict ends: after a change of the block list, the clock or the applications.
  void forgetVerdicts() const;

  // The sockets the kernel marked for watching since the last call, each told once.
  std::vector<WatchedSocket> takeWatched();
  // How many marked sockets the kernel could not tell so far: while it stays, takeWatched()
  // told them all.
  std::uint64_t watchLost() const;
  // The verdicts the kernel holds now (one that ended with its process, exec or cgroup move is
  // gone), read in a few calls; one left by a process that ended before it was written is
  // deleted.
  struct HeldVerdicts {
    bool any = false;
    bool refusing = false;
    bool watching = false;
  };
  HeldVerdicts heldVerdicts() const;
  // Whether a socket may have been marked for watching that the filter has not looked for:
  // from the start (an earlier run's) and from a watching verdict on until two reviews in a row
  // found none held.
  bool mayMarkWatched() const;
  // Once a second, on one thread, while verdictsFd() was readable or verdicts are held: the
  // verdicts looked at, so that mayMarkWatched() follows them.
  HeldVerdicts reviewVerdicts();
  // The connects and datagrams the kernel refused since the last call, per process, each
  // process once; the counts start again from 0.
  void takeRefusals(const std::function<void(pid_t, std::uint64_t)>& onCounted);
  // The connects and datagrams the kernel refused since the last call because their process or
  // user had spent its share of the queue, per effective user; the counts start again from 0.
  void takeShareRefusals(const std::function<void(uid_t, std::uint64_t)>& onCounted);

  // How a socket that changes hands is followed, for the log: by the kernel as it happens, or
  // (where the kernel refused the program that does) by the look at holders, and why.
  std::string handOver() const;
  // Whether the kernel holds back a socket handed to a process not decided yet: while any
  // block is in force. Thread-safe.
  void holdBackHandedSockets(bool on) const;

  int eventsFd() const;
  // A socket filter for the closed-socket notices (sock_diag's destroy groups) that drops those
  // of sockets that never had an end of their own and of datagram sockets closed while refused;
  // -1 for none.
  int closedNoticeFilter() const;
  // Readable once decide() gave a verdict, until drainVerdicts().
  int verdictsFd() const;
  void drainVerdicts() const;
  void readEvents(const std::function<void(const OwnerEvent&)>& onEvent);

 private:
  struct Loaded;
  explicit SocketCreators(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace tey
