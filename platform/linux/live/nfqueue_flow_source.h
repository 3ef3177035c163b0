// Real traffic as flows: the first packet of each connection of this network namespace is a
// new flow. Verdicts become connection marks, resets and socket aborts. A watched connection's
// packets pass in the kernel like an allowed one's; instead of counting its bytes, the filter
// decides it again, through the data entry point, whenever a decision could change: the block
// list or the wall clock changed, a process holding it became another program (exec), and once
// a second for everything else (a move to another unit, a socket handed on).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/live/connection_table.h"
#include "platform/linux/live/netfilter_netlink.h"
#include "platform/linux/live/packet_headers.h"
#include "platform/linux/live/queue_channel.h"
#include "platform/linux/live/redecision_policy.h"
#include "platform/linux/live/socket_creators.h"
#include "platform/linux/live/socket_owner.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_log.h"

namespace tey {

struct LiveDecision {
  std::string flow;  // e.g. "tcp 198.18.0.2:41234 -> 198.18.0.1:8080"
  bool newFlow = true;
  bool inbound = false;
  std::string verdict;  // allow, drop, filter-data, pass-peek
  DecidedBy decidedBy = DecidedBy::noOwner;
  Explanation why;
};

// A decision about a socket held by several processes: each holder is asked in turn through
// flow (its token set to the holder's), and the flow is dropped if any holder's application is
// blocked, watched if any is watched, else allowed. With no holder the flow is asked once, as
// it is. why, when given, gets the explanation of the holder whose verdict stands.
// decide(flow, why) gives one verdict.
template <class Verdict, class Decide>
Decision<Verdict> decideForHolders(const std::vector<pid_t>& holders, FilterFlow& flow,
                                   Explanation* why, Decide&& decide) {
  if (holders.empty()) return decide(flow, why);
  const auto rank = [](const Verdict& v) {
    if constexpr (std::is_same_v<Verdict, NewFlowVerdict>) {
      return v.kind == NewFlowVerdict::Kind::drop         ? 2
             : v.kind == NewFlowVerdict::Kind::filterData ? 1
                                                          : 0;
    } else {
      return v.kind == DataVerdict::Kind::drop ? 2 : 1;
    }
  };
  std::optional<Decision<Verdict>> chosen;
  for (const pid_t pid : holders) {
    flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
    Explanation asked;
    auto decision = decide(flow, why ? &asked : nullptr);
    if (!chosen || rank(decision.verdict) > rank(chosen->verdict)) {
      chosen = decision;
      if (why) *why = std::move(asked);
    }
    if (rank(chosen->verdict) == 2) break;
  }
  flow.sourceAppAuditToken.reset();
  return *chosen;
}

// The live filter's decisions: each queued packet through the provider's entry points, the
// verdict as a mark, a reset or a socket abort. The queue's I/O is QueueChannel's, the
// connections are ConnectionTable's, when to decide again is RedecisionPolicy's.
// Not thread-safe: one thread polls the fds and calls handleReadable(), handleClosed() and
// tick(); only received() may be read from others.
class NfqueueFlowSource {
 public:
  NfqueueFlowSource(int queue, bool explain, std::function<void(const LiveDecision&)> report,
                    LogChannel& hostLog, bool failOpen = true);
  ~NfqueueFlowSource();
  NfqueueFlowSource(const NfqueueFlowSource&) = delete;
  NfqueueFlowSource& operator=(const NfqueueFlowSource&) = delete;

  // Binds the queue; a queue another program holds is refused (with EPERM).
  std::optional<Failure> open();
  // The provider whose entry points decide; none is held before or after.
  void attach(std::shared_ptr<FilterDataProvider> provider) { provider_ = std::move(provider); }
  // The kernel's record of who made each socket, when it could be loaded: a new connection is
  // then decided by its socket's maker without reading /proc, and a watched socket that enters
  // another process is reported. Shared by every queue.
  void attachCreators(std::shared_ptr<SocketCreators> creators) { creators_ = std::move(creators); }
  // Sockets handed to a process, processes that execed: their watched connections are decided
  // again now.
  void handleOwnerEvents(const std::vector<OwnerEvent>& events);
  int fd() const { return channel_.fd(); }
  void handleReadable();
  // Closed sockets: their flows and connection entries are forgotten at once, so that a new
  // socket on the same ends is decided afresh and no mark outlives its socket.
  int closedFd() const { return owners_.closedFd(); }
  void handleClosed();
  // When lookAgain() is due next: owners looked for, holders of watched connections checked.
  std::optional<std::chrono::steady_clock::time_point> nextLook() const;
  void lookAgain();
  // Once a second: decides every watched connection again and forgets those whose socket is
  // gone.
  void tick();
  // Packets received from the queue so far; read from any thread.
  std::uint64_t received() const { return channel_.received(); }

  // Decides every watched connection again, now: after a change that can start a block (the
  // block list, the wall clock), an idle connection is cut as surely as a busy one.
  void redecideWatched();

 private:
  using Key = ConnectionEnds;
  using Watched = ConnectionTable::Watched;
  using Look = ConnectionTable::Look;

  void handlePacket(const QueuedPacket& packet);
  // The mark for the connection, or 0 to pass the packet unchanged; nothing when the socket's
  // owner is to be looked for again (never on the last look).
  std::optional<std::uint32_t> newFlow(const QueuedPacket& packet, Look look);
  std::uint32_t dataWindow(const QueuedPacket& packet, Watched& watched);
  // One decision of a watched connection by its current holders; true when it was cut.
  // extra: processes known to hold it that /proc was not read for yet.
  bool decideWindow(const Key& key, Watched& watched, bool inbound, std::uint64_t offset,
                    bool reportPass, const std::vector<pid_t>& extra = {});
  // Decides again the watched connections which picks, forgetting those that are cut.
  void redecideWatched(const std::function<bool(const Watched&)>& which);
  void answer(const QueuedPacket& packet, std::uint32_t mark);
  // The process that made the socket, while it lives, as the kernel recorded it.
  std::optional<SocketCreator> creatorOf(const SocketIdentity& socket) const;
  // Aborts the socket of a dropped connection and forgets the connection's entry.
  void cut(const ConnectionEnds& ends, const std::optional<SocketIdentity>& socket);
  std::string describe(const Key& key) const;
  FilterFlow flowOf(const QueuedPacket& packet) const;

  // A packet to drop without marking its connection: its socket is gone.
  static constexpr std::uint32_t kDropPacketOnly = ~0u;

  std::shared_ptr<FilterDataProvider> provider_;
  std::shared_ptr<SocketCreators> creators_;
  const bool explain_;
  std::function<void(const LiveDecision&)> report_;
  LogChannel& hostLog_;
  QueueChannel channel_;
  SocketOwnerFinder owners_;
  NetfilterNetlink netfilter_;
  ConnectionTable connections_;
  RedecisionPolicy policy_;
  std::uint64_t reportedClosedOverruns_ = 0;
  // Packets dropped because their headers reach beyond what the queue copies.
  std::uint64_t cutShort_ = 0;
  std::uint64_t reportedCutShort_ = 0;
};

}  // namespace tey
