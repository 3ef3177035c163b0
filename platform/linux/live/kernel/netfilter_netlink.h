// Requests to the kernel's netfilter over netlink: the packet counter that sees what the queue
// is sent, removal of connection-tracking entries, and the nftables tables iptables-nft leaves.
// One socket serves all three; each has its own file (netfilter_nfacct.cc,
// netfilter_conntrack.cc, netfilter_nftables.cc) and this one's is the socket and its requests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/failure.h"
#include "platform/linux/live/core/packet_headers.h"

struct mnl_socket;
struct nlmsghdr;

namespace tey {

// Not thread-safe: one owner asks.
class NetfilterNetlink {
 public:
  NetfilterNetlink();
  ~NetfilterNetlink();
  NetfilterNetlink(const NetfilterNetlink&) = delete;
  NetfilterNetlink& operator=(const NetfilterNetlink&) = delete;

  // Whether the socket opened; why not when it did not.
  Expected<void> opened() const { return opened_; }

  // Extended accounting objects (what "-m nfacct --nfacct-name" counts into).
  Expected<void> createCounter(const std::string& name);
  Expected<void> deleteCounter(const std::string& name);
  std::optional<std::uint64_t> counterPackets(const std::string& name);

  // Forgets the tracked connection with these ends, in either direction; true when one went.
  bool forgetConnection(const ConnectionEnds& ends);
  // Clears the bits of mask on every tracked connection that has any of them set; answers how
  // many were cleared.
  Expected<std::size_t> clearConnectionMarks(std::uint32_t mask);

  // nftables tables, where iptables-nft keeps what iptables is told (family NFPROTO_IPV4 or
  // NFPROTO_IPV6). Absent when the kernel could not be asked.
  std::optional<bool> tableExists(std::uint8_t family, const std::string& name);
  // Deletes the table when it holds nothing anyone set (no rule, set or object, and only
  // built-in chains that accept) and nothing changed since it was looked at; true when it went.
  Expected<bool> deleteTableIfEmpty(std::uint8_t family, const std::string& name);

 private:
  // Sends one request and reads its answer to the end; each message of it goes to onReply.
  Expected<void> request(char* buffer, std::size_t size,
                         int (*onReply)(const nlmsghdr*, void*) = nullptr, void* data = nullptr);

  ::mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 1;
  Expected<void> opened_;
};

}  // namespace tey
