// The bytes the kernel counted on each TCP socket of this network namespace, as sock_diag
// gives them (tcp_info's bytes_received and bytes_acked). The kernel keeps these counts for
// every TCP socket anyway: reading them once a second costs the packets nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "common/failure.h"

struct mnl_socket;

namespace tey {

struct SocketBytes {
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

// Not thread-safe: one thread reads.
class SocketCounts {
 public:
  SocketCounts();
  ~SocketCounts();
  SocketCounts(const SocketCounts&) = delete;
  SocketCounts& operator=(const SocketCounts&) = delete;
  std::optional<Failure> failure() const { return failure_; }

  // Every TCP socket's counts now, by its cookie.
  std::unordered_map<std::uint64_t, SocketBytes> read();

 private:
  ::mnl_socket* socket_ = nullptr;
  std::optional<Failure> failure_;
  std::uint32_t sequence_ = 1;
};

}  // namespace tey
