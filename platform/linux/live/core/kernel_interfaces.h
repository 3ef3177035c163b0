// The live filter's doors into the kernel, as narrow as the decisions need them: who holds a
// socket, the verdict on a queued packet, cutting a connection, and the verdicts the kernel
// repeats at connect. The decision core sees nothing else of the machine; the real doors are
// KernelSocketHolders, QueueChannel, KernelSocketCutter and KernelVerdictTable, and
// testing/fake_kernel.h has a fake of each.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/time_source.h"
#include "platform/linux/live/core/packet_headers.h"

namespace tey {

struct SocketIdentity {
  std::uint64_t inode = 0;
  std::array<std::uint32_t, 2> cookie{};  // low half first; zero where sock_diag has none
  uid_t uid = 0;                          // the socket's owner as the kernel records it
  std::uint64_t cookieValue() const { return cookie[0] | std::uint64_t{cookie[1]} << 32; }
};

// The process that made a datagram socket which has closed since, as the kernel recorded it.
struct ClosedSocketMaker {
  std::optional<pid_t> pid;  // while it is the same live process; nothing once it has ended
};

// Who holds a socket. Called from the queue's thread only.
class SocketHolders {
 public:
  virtual ~SocketHolders() = default;
  // The socket of a connection by its exact ends; a listening or wildcard-bound socket when
  // that is what the kernel delivers to.
  virtual std::optional<SocketIdentity> findSocket(const ConnectionEnds& ends) = 0;
  // The process that made the socket, while it lives, as the kernel recorded it.
  virtual std::optional<pid_t> creatorOf(const SocketIdentity& socket) = 0;
  // Who made the datagram socket that last closed on the local port of these ends (UDP or
  // UDP-Lite): a datagram it sent may still wait in the queue. Nothing where the kernel keeps no
  // such record.
  virtual std::optional<ClosedSocketMaker> makerOfClosed(const ConnectionEnds& ends) = 0;
  // Every process that holds the socket now, each once: its maker, as the kernel recorded it,
  // and those found holding it. forceScan: look everywhere, however fresh the last look;
  // newSocket: the socket was just made (its maker is most likely one that made sockets
  // lately). stillOpen, when given, is asked before all of /proc is read: a socket that has
  // closed since is not looked for there.
  virtual std::vector<pid_t> holders(const SocketIdentity& socket, bool forceScan, bool newSocket,
                                     const std::function<bool()>& stillOpen = {}) = 0;
  // The sockets one process holds now, read afresh.
  virtual std::vector<std::uint64_t> socketsOf(pid_t pid) = 0;
  // Looks everywhere once now; the next holders() calls answer from that look.
  virtual void rescanNow() = 0;
  // A closed socket: whatever is known of its holders is dropped.
  virtual void forget(std::uint64_t inode) = 0;
};

// The verdict on one queued packet. repeat sends it through the rules again, with the mark.
enum class PacketVerdict { accept, drop, repeat };

// Verdicts on queued packets; they may be held back until flush(). Queue's thread only.
class PacketVerdicts {
 public:
  virtual ~PacketVerdicts() = default;
  virtual void verdict(std::uint32_t packetId, PacketVerdict verdict,
                       std::optional<std::uint32_t> mark) = 0;
  virtual void flush() = 0;
};

// Ends a dropped connection at once. Queue's thread only.
class SocketCutter {
 public:
  virtual ~SocketCutter() = default;
  // Aborts the socket for every process that holds it (ECONNABORTED).
  virtual void destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket) = 0;
  // Forgets the kernel's tracked connection (and its mark) with these ends, either direction.
  virtual void forgetConnection(const ConnectionEnds& ends) = 0;
};

// A process as the kernel told it at its exec: a verdict kept for it holds while it is that
// process (the same start, exec count and user).
struct ExecedProcess {
  pid_t pid = 0;
  uid_t uid = 0;             // effective
  std::uint64_t cgroup = 0;  // the cgroup v2 id
  std::uint64_t start = 0;   // nanoseconds of boot time (0: not known)
  std::uint64_t execId = 0;  // how many times it had execed, as the kernel counts
};

// A connected socket the kernel marked for watching at its connect, as the socket table shows it.
struct KernelWatched {
  ConnectionEnds ends;  // the socket's own view: local, then remote
  SocketIdentity socket;
  std::uint32_t ifindex = 0;  // the interface a link-local end is on
};

// The queue's verdicts, repeated by the kernel at connect for the process that made the socket
// decided: a blocked one is refused there (EPERM), so a flood of its connects never reaches the
// queue; a watched or allowed one has its sockets marked, so their packets pass without the
// queue, and the filter finds the watched ones in the socket table instead. The kernel ends a
// verdict by itself at a block's end and when the process execs, exits or changes cgroup.
// The kernel tells each socket it marks for watching once, as its first packet leaves; the
// socket table is read whole only where what it told may be incomplete. Queue's thread only.
class KernelVerdicts {
 public:
  virtual ~KernelVerdicts() = default;
  // The maker of socket is blocked until until, on the provider's clock.
  virtual void refuse(const SocketIdentity& socket, WallTime until) = 0;
  // The maker of the datagram socket that last closed on the local port of ends (see
  // SocketHolders::makerOfClosed) is blocked until until.
  virtual void refuseMakerOfClosed(const ConnectionEnds& ends, WallTime until) = 0;
  // The maker of socket has its next connects marked with mark (kMarkWatch or kMarkAllow).
  virtual void pass(const SocketIdentity& socket, std::uint32_t mark) = 0;
  // The same for a process that just execed, decided before its first connect.
  virtual void refuseProcess(const ExecedProcess& process, WallTime until) = 0;
  virtual void passProcess(const ExecedProcess& process, std::uint32_t mark) = 0;
  // Every verdict ends: the block list, the clock or the installed applications changed, and
  // each process is decided afresh.
  virtual void forgetAll() = 0;
  // The connected sockets the kernel marked with kMarkWatch, open now: the whole socket table,
  // read at the start (sockets an earlier run marked) and where newlyWatched() cannot say.
  virtual std::vector<KernelWatched> watchedInKernel() = 0;
  // The sockets the kernel marked with kMarkWatch since the last call, as it told them, each
  // looked up by its ends alone; those closed since are left out. Nothing when some could not
  // be told (its buffers were full): watchedInKernel() is to be read then. Cheap: no system
  // call when there are none.
  virtual std::optional<std::vector<KernelWatched>> newlyWatched() = 0;
  // Whether watchedInKernel() can find any (not before the kernel's program is loaded).
  virtual bool findsWatched() const = 0;
};

}  // namespace tey
