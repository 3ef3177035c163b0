// The kernel's notices of closed TCP and UDP sockets (sock_diag's destroy groups).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/linux/live/core/packet_headers.h"

struct mnl_socket;

namespace tey {

// Not thread-safe: one thread polls fd() and reads.
class ClosedSockets {
 public:
  ClosedSockets();
  ~ClosedSockets();
  ClosedSockets(const ClosedSockets&) = delete;
  ClosedSockets& operator=(const ClosedSockets&) = delete;

  // -1 when the notices cannot be had.
  int fd() const;
  // Filters the notices with this eBPF socket filter instead of the classic one, which stays
  // where the kernel refuses it.
  void filterWith(int program);
  // Hands each closed socket's ends, inode and cookie to onClosed, for every notice at hand. A
  // socket closed by its holders has no inode left by then (0); its cookie stays.
  void read(const std::function<void(const ConnectionEnds&, std::uint64_t inode,
                                     std::uint64_t cookie)>& onClosed);
  // Notices the kernel could not deliver because the reader fell behind.
  std::uint64_t overruns() const { return overruns_; }

 private:
  ::mnl_socket* socket_ = nullptr;
  std::uint64_t overruns_ = 0;
};

}  // namespace tey
