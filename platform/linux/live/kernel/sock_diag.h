// The kernel's socket table over sock_diag: the socket of a connection by its ends, and the
// abort of one socket.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/live/core/kernel_interfaces.h"

struct mnl_socket;

namespace tey {

// Not thread-safe: one thread asks.
class SockDiag {
 public:
  SockDiag();
  ~SockDiag();
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  bool ok() const { return socket_ != nullptr; }
  // The socket of a connection by its exact ends; a listening or wildcard-bound socket when
  // that is what the kernel delivers to. Ping sockets come from /proc/net/icmp.
  std::optional<SocketIdentity> findSocket(const ConnectionEnds& ends);
  // Ends the socket for its processes at once (ECONNABORTED).
  bool destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket);
  // Every connected TCP and UDP socket, IPv4 and IPv6, whose mark has these bits (mark under
  // mask). Needs CAP_NET_ADMIN.
  std::vector<KernelWatched> markedSockets(std::uint32_t mark, std::uint32_t mask);

 private:
  std::optional<SocketIdentity> query(const ConnectionEnds& ends, bool swapEnds, int type,
                                      const SocketIdentity* identity);

  ::mnl_socket* socket_ = nullptr;
  std::uint32_t sequence_ = 1;
};

}  // namespace tey
