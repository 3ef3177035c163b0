// Who owns a connection on Linux: the socket by its addresses (sock_diag), the process by the
// socket's inode (/proc, cached and rescanned only on a miss).
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

struct mnl_socket;

namespace tey {

struct ConnectionEnds {
  int family = 0;    // AF_INET or AF_INET6
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  std::array<std::uint8_t, 16> localAddress{};
  std::uint16_t localPort = 0;  // host order
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t remotePort = 0;
};

struct SocketIdentity {
  std::uint64_t inode = 0;
  std::array<std::uint32_t, 2> cookie{};
};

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
  // The process holding the socket open; the table of /proc is read again only on a miss.
  std::optional<pid_t> owningProcess(std::uint64_t inode);
  // Ends the socket for its process at once (ECONNABORTED).
  bool destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket);

 private:
  std::optional<SocketIdentity> query(const ConnectionEnds& ends, bool swapEnds, int type,
                                      const SocketIdentity* identity);
  void rescan();
  // Remembers the sockets of one process; true when the inode is among them.
  bool scanProcess(pid_t pid, std::uint64_t inode);

  ::mnl_socket* socket_ = nullptr;
  std::uint32_t sequence_ = 1;
  std::unordered_map<std::uint64_t, pid_t> owners_;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> misses_;
  // Processes that owned sockets lately: a new socket is most likely theirs again.
  std::vector<pid_t> recentOwners_;
};

}  // namespace tey
