// Real traffic as flows: the first packet of each connection of this network namespace is a
// new flow, and each 128 KiB of a watched connection's payload in a direction is one window of
// data. Verdicts become connection marks, resets and socket aborts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/socket_owner.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_log.h"

struct mnl_socket;
struct nlmsghdr;

namespace tey {

struct LiveDecision {
  std::string flow;  // e.g. "tcp 198.18.0.2:41234 -> 198.18.0.1:8080"
  bool newFlow = true;
  bool inbound = false;
  std::string verdict;  // allow, drop, filter-data, pass-peek
  DecidedBy decidedBy = DecidedBy::noOwner;
  Explanation why;
};

// Not thread-safe: one thread polls fd() and calls handleReadable() and tick().
class NfqueueFlowSource {
 public:
  NfqueueFlowSource(int queue, std::shared_ptr<FilterDataProvider> provider, bool explain,
                    std::function<void(const LiveDecision&)> report, LogChannel& hostLog);
  ~NfqueueFlowSource();
  NfqueueFlowSource(const NfqueueFlowSource&) = delete;
  NfqueueFlowSource& operator=(const NfqueueFlowSource&) = delete;

  bool open(std::string& problem);
  int fd() const;
  void handleReadable();
  // Once a second: forgets idle connections and reports packets the queue could not hold.
  void tick();

  struct Key {
    int family = 0;
    int protocol = 0;
    std::array<std::uint8_t, 16> local{};
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

 private:
  struct Watched {
    FilterFlow flow;
    std::optional<SocketIdentity> socket;
    std::uint64_t bytes[2] = {0, 0};       // outbound, inbound
    std::uint64_t nextWindow[2] = {0, 0};  // the first window not decided yet
    std::chrono::steady_clock::time_point lastSeen;
  };
  struct Packet;

  void onMessage(const ::nlmsghdr* nlh);
  void handlePacket(const Packet& packet);
  std::uint32_t newFlow(const Packet& packet);
  // The mark for a verdict of the watched connection, or 0 to pass the packet unchanged.
  std::uint32_t dataWindow(const Packet& packet, Watched& watched);
  // Verdicts are gathered and sent together once the packets at hand are decided.
  void sendVerdict(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark);
  void flushVerdicts();
  ConnectionEnds endsOf(const Key& key) const;
  std::string describe(const Key& key) const;

  const int queue_;
  std::shared_ptr<FilterDataProvider> provider_;
  const bool explain_;
  std::function<void(const LiveDecision&)> report_;
  LogChannel& hostLog_;
  ::mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  SocketOwnerFinder owners_;
  std::unordered_map<Key, Watched, KeyHash> watched_;
  std::vector<char> verdicts_;
  std::uint64_t bufferOverruns_ = 0;
  std::uint64_t reportedQueueDrops_ = 0;
};

}  // namespace tey
