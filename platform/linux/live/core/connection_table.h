// The live filter's connections between their first packet and their socket's end: those it
// watches, with the data seen in each direction, and those whose owner it is still looking for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "judge/flow.h"
#include "platform/linux/live/core/kernel_interfaces.h"
#include "platform/linux/live/core/packet_headers.h"

namespace tey {

// Not thread-safe: the queue's thread owns it.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  // How long, and how often, a socket that no process holds is looked for before its
  // connection is decided as having no owner; and how many connections may wait at once.
  static constexpr auto kOwnerPatience = std::chrono::milliseconds(100);
  static constexpr auto kOwnerLookEvery = std::chrono::milliseconds(10);
  static constexpr std::size_t kMaxWaiting = 1024;
  // A watched connection's data is decided again once per window of this many bytes in each
  // direction, the window the Network Extension peeks at.
  static constexpr std::uint32_t kWindowBytes = 128 * 1024;

  struct Watched {
    Destination destination;  // the remote end
    std::optional<SocketIdentity> socket;
    std::uint64_t bytes[2] = {0, 0};       // outbound, inbound: what reached the queue
    std::uint64_t nextWindow[2] = {0, 0};  // the first window not decided yet
    std::vector<pid_t> holders;            // at the last decision
    std::optional<pid_t> creator;          // the process that made the socket, as the kernel saw
    // Nobody held it at the last decision but its maker, which may have ended since: decided
    // again when someone takes it, not at every look.
    bool letGo = false;
  };

  // Watched connections.
  Watched* watched(const ConnectionEnds& ends);
  Watched& watch(const ConnectionEnds& ends, Watched watched);
  void forget(const ConnectionEnds& ends);
  bool anyWatched() const { return !watched_.empty(); }
  std::size_t watchedCount() const { return watched_.size(); }
  // Calls decide for each watched connection; those it answers true for are forgotten.
  void forgetWhere(const std::function<bool(const ConnectionEnds&, Watched&)>& decide);
  void forEachWatched(
      const std::function<void(const ConnectionEnds&, const Watched&)>& visit) const;

  // Counts a packet's payload. The offset of the window it opens, when it opens one that was
  // not decided yet: each window of a direction is decided once.
  static std::optional<std::uint64_t> countPayload(Watched& watched, bool inbound,
                                                   std::uint64_t payload);

  // Connections waiting for their owner; their packets wait with them.
  enum class Look { first, again, last };
  bool waiting(const ConnectionEnds& ends) const { return waiting_.contains(ends); }
  // Adds a packet to a connection that waits already; false when it does not.
  bool addToWaiting(const QueuedPacket& packet);
  bool mayStartWaiting() const { return waiting_.size() < kMaxWaiting; }
  void startWaiting(const QueuedPacket& packet, Clock::time_point now);
  // The waiting connections whose next look is due, each with how it is to be looked at:
  // the last look once the patience is spent.
  std::vector<std::pair<ConnectionEnds, Look>> dueLooks(Clock::time_point now) const;
  const QueuedPacket& firstWaiting(const ConnectionEnds& ends) const;
  void lookLater(const ConnectionEnds& ends, Clock::time_point now);
  // Ends the wait: the packets that waited, first one first.
  std::vector<QueuedPacket> stopWaiting(const ConnectionEnds& ends);
  // Every packet still waiting, and no connection waits any more.
  std::vector<QueuedPacket> releaseAll();
  std::optional<Clock::time_point> nextLook() const;

  // Local ends whose socket was cut lately: a packet of theirs that no socket owns any more
  // was sent by the cut socket (queued before the cut), not by whoever binds the port next.
  static constexpr auto kCutMemory = std::chrono::seconds(10);
  void cutLocalEnd(const ConnectionEnds& ends, Clock::time_point now);
  bool cutLately(const ConnectionEnds& ends, Clock::time_point now) const;

 private:
  static ConnectionEnds localEnd(const ConnectionEnds& ends);
  struct Waiting {
    std::vector<QueuedPacket> packets;
    Clock::time_point since;
    Clock::time_point nextLook;
  };
  std::unordered_map<ConnectionEnds, Watched, ConnectionEndsHash> watched_;
  std::unordered_map<ConnectionEnds, Waiting, ConnectionEndsHash> waiting_;
  std::unordered_map<ConnectionEnds, Clock::time_point, ConnectionEndsHash> cuts_;
};

}  // namespace tey
