// Who owns a connection on Linux: the socket by its addresses (sock_diag), the processes that
// hold it by the socket's inode (/proc), and the kernel's word when a socket closes.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/live/packet_headers.h"

struct mnl_socket;

namespace tey {

struct SocketIdentity {
  std::uint64_t inode = 0;
  std::array<std::uint32_t, 2> cookie{};  // low half first; zero where sock_diag has none
  uid_t uid = 0;                          // the socket's owner as the kernel records it
  std::uint64_t cookieValue() const { return cookie[0] | std::uint64_t{cookie[1]} << 32; }
};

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

// Not thread-safe: one thread asks.
class SocketOwnerFinder {
 public:
  SocketOwnerFinder();
  ~SocketOwnerFinder();
  SocketOwnerFinder(const SocketOwnerFinder&) = delete;
  SocketOwnerFinder& operator=(const SocketOwnerFinder&) = delete;

  bool ok() const { return socket_ != nullptr; }
  // The socket of a connection by its exact ends; a listening or wildcard-bound socket when
  // that is what the kernel delivers to.
  std::optional<SocketIdentity> findSocket(const ConnectionEnds& ends);

  // Every process that holds the socket now, each once: in a descriptor of the process (of
  // any of its threads when the first has ended) or in the file table of its io_uring. Holders
  // known from before are checked with one readlink each; /proc is read again when none of them
  // holds it any more (a socket handed on), when forceScan asks for it, or when the last full read
  // is older than a second (a socket shared since). A socket no process holds is not looked for
  // again within a second unless forceScan. newSocket: the socket was just made, most likely by a
  // process that made sockets lately, at a descriptor number one of its sockets had: those are
  // tried first (one readlink each), then those processes' descriptors, before all of /proc,
  // however old the last full read. Another process that shares it already is then found at the
  // next full read.
  std::vector<pid_t> holders(std::uint64_t inode, bool forceScan = false, bool newSocket = false);
  // Ends the socket for its processes at once (ECONNABORTED).
  bool destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket);

  // The kernel's notifications of closed sockets: poll closedFd(), then readClosed() hands
  // each closed socket's ends to onClosed. -1 when they cannot be had.
  int closedFd() const;
  void readClosed(const std::function<void(const ConnectionEnds&, std::uint64_t inode)>& onClosed);
  // Notifications the kernel could not deliver because the reader fell behind.
  std::uint64_t closedOverruns() const { return closedOverruns_; }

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
  std::optional<SocketIdentity> query(const ConnectionEnds& ends, bool swapEnds, int type,
                                      const SocketIdentity* identity);
  void rescan();
  // Records the sockets of one process; true when the inode is among them.
  bool scanProcess(pid_t pid, std::uint64_t inode, std::vector<std::uint64_t>* seen = nullptr);
  // One descriptor folder: /proc/<pid>/fd or /proc/<pid>/task/<task>/fd. False when it
  // could not be read or was empty.
  bool scanDescriptors(pid_t pid, pid_t task, std::uint64_t inode, bool& found,
                       std::vector<std::uint64_t>* seen);
  void record(std::uint64_t socketInode, const Holder& holder);
  static bool stillHolds(const Holder& holder, std::uint64_t inode);

  ::mnl_socket* socket_ = nullptr;
  ::mnl_socket* closed_ = nullptr;
  std::uint32_t sequence_ = 1;
  std::uint64_t closedOverruns_ = 0;
  std::unordered_map<std::uint64_t, std::vector<Holder>> holders_;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> misses_;
  std::chrono::steady_clock::time_point lastRescan_{};
  // Processes that owned sockets lately, and the descriptor numbers those sockets had: a new
  // socket is most likely theirs again, often at a number just freed.
  struct RecentOwner {
    pid_t pid;
    std::vector<int> fds;  // most recent first
  };
  std::vector<RecentOwner> recentOwners_;
};

}  // namespace tey
