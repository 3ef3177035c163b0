// Who holds a socket, read from /proc: the descriptors of every process (of any of its threads
// when the first has ended) and the file tables of their io_urings. Also the ping sockets,
// which only /proc/net/icmp lists.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/live/core/kernel_interfaces.h"

namespace tey {

// The inode of "socket:[123]", the text of a /proc/<pid>/fd link to a socket.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link);

// The sockets in an io_uring's table of registered files, from the ring's
// /proc/<pid>/fdinfo/<fd> text: a socket made straight into that table is in no process's
// descriptors.
std::vector<std::uint64_t> socketInodesOfRing(std::string_view fdinfo);

// The ping socket (its inode and owner) with this local address and echo identifier, from the
// text of /proc/net/icmp (AF_INET) or /proc/net/icmp6 (AF_INET6); a socket bound to the
// wildcard address matches any local address. sock_diag does not list ping sockets.
std::optional<SocketIdentity> pingSocket(std::string_view table, int family,
                                         const std::array<std::uint8_t, 16>& localAddress,
                                         std::uint16_t identifier);

// The ping socket with these ends, read from the kernel's table now.
std::optional<SocketIdentity> findPingSocket(const ConnectionEnds& ends);

// Not thread-safe: one thread asks.
class ProcSocketHolders {
 public:
  // Every process that holds the socket now, each once. Holders known from before are checked
  // with one readlink each; candidates (its maker, say) are read next, one process each; /proc
  // is read whole when none of them holds it any more (a socket handed on), when forceScan asks
  // for it, or, while sharing is followed, when the last full read is older than a second (a
  // socket shared since). A socket no process holds is not looked for again within a second
  // unless forceScan. newSocket: the socket was just made, most likely by a process that made
  // sockets lately, at a descriptor number one of its sockets had: those are tried first (one
  // readlink each), then those processes' descriptors, before all of /proc, however old the
  // last full read. Another process that shares it already is then found at the next full read.
  // stillOpen, when given, is asked before all of /proc is read: a socket closed since (a
  // datagram's, closed at once) costs no full read.
  std::vector<pid_t> holders(std::uint64_t inode, bool forceScan = false, bool newSocket = false,
                             const std::function<bool()>& stillOpen = {},
                             const std::vector<pid_t>& candidates = {});
  // Whether a second-old full read is renewed to find processes a socket was shared with since
  // (on by default). Off where the kernel tells what matters (execs and each socket's maker):
  // /proc is then read whole only for a socket its known holders have all let go of.
  void followSharing(bool follow) { followSharing_ = follow; }
  // The sockets one process holds now, read afresh (and kept for holders()).
  std::vector<std::uint64_t> socketsOf(pid_t pid);
  // Reads /proc again now; the next holders() calls answer from it.
  void rescanNow() { rescan(); }
  // A closed socket's holders are forgotten.
  void forget(std::uint64_t inode);
  std::size_t cachedSockets() const { return holders_.size(); }

 private:
  struct Holder {
    pid_t pid;
    int fd;
    pid_t task = 0;     // the thread whose descriptors hold it, when not the process's own
    bool ring = false;  // fd is an io_uring holding the socket in its table
  };

  void rescan();
  // Records the sockets of one process; true when the inode is among them.
  bool scanProcess(pid_t pid, std::uint64_t inode, std::vector<std::uint64_t>* seen = nullptr);
  // One descriptor folder: /proc/<pid>/fd or /proc/<pid>/task/<task>/fd. False when it
  // could not be read or was empty.
  bool scanDescriptors(pid_t pid, pid_t task, std::uint64_t inode, bool& found,
                       std::vector<std::uint64_t>* seen);
  void record(std::uint64_t socketInode, const Holder& holder);
  static bool stillHolds(const Holder& holder, std::uint64_t inode);

  std::unordered_map<std::uint64_t, std::vector<Holder>> holders_;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> misses_;
  std::chrono::steady_clock::time_point lastRescan_{};
  bool followSharing_ = true;
  // Processes that owned sockets lately, and the descriptor numbers those sockets had: a new
  // socket is most likely theirs again, often at a number just freed.
  struct RecentOwner {
    pid_t pid;
    std::vector<int> fds;  // most recent first
  };
  std::vector<RecentOwner> recentOwners_;
};

}  // namespace tey
