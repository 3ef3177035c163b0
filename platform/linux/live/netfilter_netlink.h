// Requests to the kernel's netfilter over netlink: the packet counter that sees what the queue
// is sent, and removal of connection-tracking entries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/failure.h"
#include "platform/linux/live/packet_headers.h"

struct mnl_socket;

namespace tey {

// Not thread-safe: one owner asks.
class NetfilterNetlink {
 public:
  NetfilterNetlink();
  ~NetfilterNetlink();
  NetfilterNetlink(const NetfilterNetlink&) = delete;
  NetfilterNetlink& operator=(const NetfilterNetlink&) = delete;

  std::optional<Failure> openFailure() const { return openFailure_; }

  // Extended accounting objects (what "-m nfacct --nfacct-name" counts into).
  std::optional<Failure> createCounter(const std::string& name);
  std::optional<Failure> deleteCounter(const std::string& name);
  std::optional<std::uint64_t> counterPackets(const std::string& name);

  // Forgets the tracked connection with these ends, in either direction; true when one went.
  bool forgetConnection(const ConnectionEnds& ends);
  // Clears the bits of mask on every tracked connection that has any of them set; answers how
  // many were cleared.
  std::variant<std::size_t, Failure> clearConnectionMarks(std::uint32_t mask);

 private:
  // Sends one request and reads its answer; the answer's payload is handed to onReply.
  std::optional<Failure> request(char* buffer, std::size_t size, void* reply = nullptr);

  ::mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 1;
  std::optional<Failure> openFailure_;
};

}  // namespace tey
