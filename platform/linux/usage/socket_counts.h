// The bytes the kernel counted on each TCP socket of this network namespace, as sock_diag
// gives them (tcp_info's bytes_received and bytes_acked). The kernel keeps these counts for
// every TCP socket anyway: reading them once a second costs the packets nothing. A socket
// that closed since the last reading is told with its last counts, as the kernel destroyed it.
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

  // Every TCP socket's counts now, by its cookie, and those of the ones closed since the last
  // read, at their closing.
  std::unordered_map<std::uint64_t, SocketBytes> read();
  // Closings not told because the kernel's buffer for them overran, so far.
  std::uint64_t closingsMissed() const { return closingsMissed_; }

 private:
  void readClosed(std::unordered_map<std::uint64_t, SocketBytes>& counts);

  ::mnl_socket* socket_ = nullptr;
  ::mnl_socket* closed_ = nullptr;  // the kernel's notices of destroyed TCP sockets
  // The closings told at the last two reads, told again: a connection is counted from the
  // second after its flow was decided, and may have closed already.
  std::unordered_map<std::uint64_t, SocketBytes> closedBefore_[2];
  std::uint64_t closingsMissed_ = 0;
  std::optional<Failure> failure_;
  std::uint32_t sequence_ = 1;
};

}  // namespace tey
