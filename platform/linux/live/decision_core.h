// The decisions of the live filter, with no I/O of its own: each queued packet of a connection
// is new (decided by the socket's holders), waits for an owner that has not appeared yet, is
// allowed or cut, or is watched and decided again whenever a decision could change. The kernel
// is reached only through the doors of kernel_interfaces.h; the provider's entry points
// decide.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/linux/live/connection_table.h"
#include "platform/linux/live/kernel_interfaces.h"
#include "platform/linux/live/packet_headers.h"
#include "platform/linux/live/redecision_policy.h"
#include "provider/filter_data_provider.h"
#include "usage/flow_usage.h"

namespace tey {

struct LiveDecision {
  std::string flow;  // e.g. "tcp 198.18.0.2:41234 -> 198.18.0.1:8080"; "pid 1234" at an exec
  bool newFlow = true;
  // A process decided as it execed, before any flow: the verdict its connects get in the
  // kernel.
  bool atExec = false;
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

// What the kernel repeats at connect of a new flow's verdict, for the process it was about:
// nothing (a verdict on where the flow goes, such as a local destination), a refusal (0), or
// the mark its sockets get.
std::optional<std::uint32_t> kernelMarkFor(const Decision<NewFlowVerdict>& decision);

// Not thread-safe: the queue's thread owns it and the doors it is given, which must
// outlive it.
class DecisionCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Doors {
    SocketHolders& sockets;
    PacketVerdicts& verdicts;
    SocketCutter& cutter;
    KernelVerdicts* kernel = nullptr;  // none: every connect is queued
  };
  // executableOf: what a holder runs now, to notice an exec. report: each decision, when
  // explain is on.
  DecisionCore(Doors doors, RedecisionPolicy::ExecutableOf executableOf, bool explain,
               std::function<void(const LiveDecision&)> report, Now now = &Clock::now);
  // Packets still waiting for their owner are let go rather than left to the kernel.
  ~DecisionCore();
  DecisionCore(const DecisionCore&) = delete;
  DecisionCore& operator=(const DecisionCore&) = delete;

  // The provider whose entry points decide; with none, every packet passes undecided.
  void attach(std::shared_ptr<FilterDataProvider> provider) { provider_ = std::move(provider); }
  // Usage ledger: told of each identified new flow and refusal; none, not told. Outlives it.
  void attachUsage(FlowUsage* usage) { usage_ = usage; }

  // One readable packet from the queue: answered now, or held while its owner is looked for.
  void handlePacket(const QueuedPacket& packet);
  // Processes that became another program: the watched connections whose sockets they hold are
  // decided again now.
  void handleExecs(const std::vector<pid_t>& execed);
  // A socket the kernel closed: its connection entries and holders are forgotten at once, so
  // that a new socket on the same ends is decided afresh and no mark outlives its socket.
  // cookie: the socket's, where the kernel told it (a closed socket's inode is 0 by then).
  void socketClosed(const ConnectionEnds& ends, std::uint64_t inode, std::uint64_t cookie = 0);
  // Notices of closed sockets were lost (the kernel's buffer overran): the datagram flows whose
  // marks the closing would have taken off are checked against the socket table at once.
  void closedNoticesMissed();
  // When lookAgain() is due next: owners looked for, holders of watched connections checked,
  // the kernel's watched sockets found.
  std::optional<Clock::time_point> nextLook() const;
  void lookAgain();
  // Once a second: decides every watched connection again and forgets those whose socket is
  // gone.
  void tick();
  // Decides every watched connection again, now.
  void redecideWatched();
  // After a change that can start or end a block (the block list, the wall clock): the kernel's
  // verdicts end, and every watched connection (the kernel's watched sockets too) is decided
  // again, so an idle connection is cut as surely as a busy one.
  void redecideAfterChange();

  // Packets dropped because their headers reach beyond what the queue copies.
  std::uint64_t cutShort() const { return cutShort_; }
  std::size_t watchedCount() const { return connections_.watchedCount(); }

 private:
  using Key = ConnectionEnds;
  using Watched = ConnectionTable::Watched;
  using Look = ConnectionTable::Look;

  // The mark for the connection, or 0 to pass the packet unchanged; nothing when the socket's
  // owner is to be looked for again (never on the last look).
  std::optional<std::uint32_t> newFlow(const QueuedPacket& packet, Look look);
  std::uint32_t dataWindow(const QueuedPacket& packet, Watched& watched);
  // One decision of a watched connection by its current holders; true when it was cut.
  // extra: processes known to hold it that were not looked for yet.
  bool decideWindow(const Key& key, Watched& watched, bool inbound, std::uint64_t offset,
                    bool reportPass, const std::vector<pid_t>& extra = {});
  // Decides again the watched connections which picks, forgetting those that are cut.
  void redecideWatched(const std::function<bool(const Key&, const Watched&)>& which);
  // A datagram flow marked in the kernel's tracked connections, by its socket's local port: an
  // unconnected socket's closing names no remote end, and a socket that takes the port next
  // must not pass on the mark of a connection that was not its own.
  void rememberMarked(const Key& ends, const std::optional<SocketIdentity>& socket);
  void forgetMarkedOf(const ConnectionEnds& closed, std::uint64_t inode, std::uint64_t cookie);
  void answer(const QueuedPacket& packet, std::uint32_t mark);
  // A new flow decided by its socket's maker alone: the kernel repeats the verdict at the maker's
  // next connects.
  void repeatInKernel(const Decision<NewFlowVerdict>& decision, const Watched& watched);
  // A blocked maker of a datagram socket that closed: the kernel refuses its next sends.
  void refuseClosedMakerInKernel(const Decision<NewFlowVerdict>& decision, const Key& ends,
                                 pid_t maker);
  // The sockets the kernel marked for watching that the table lacks, now watched; their ends.
  // Reads the whole socket table only at the first call and where the kernel could not tell
  // every socket it marked.
  std::vector<Key> findKernelWatched();
  // The kernel's verdicts end when the installed applications change, which the provider's
  // identities count.
  void forgetVerdictsIfAppsChanged();
  // The socket now on a watched connection's ends (now) is another than the one it was watched
  // on: that one has gone, its closing not heard of yet.
  static bool socketReplaced(const Key& key, const Watched& watched,
                             const std::optional<SocketIdentity>& now);
  // The socket a connection was watched on is no longer on its ends.
  bool socketGone(const Key& key, const Watched& watched);
  // Asks whether the socket a connection was watched on is still open on its ends, before
  // its holders are looked for in all of /proc. key and watched must outlive it.
  std::function<bool()> stillOpen(const Key& key, const Watched& watched);
  // Aborts the socket of a dropped connection and forgets the connection's entry.
  void cut(const ConnectionEnds& ends, const std::optional<SocketIdentity>& socket);
  std::string describe(const Key& key) const;
  // Usage ledger: a new flow's decision, told as the application's connection or refusal.
  void countUsage(const Decision<NewFlowVerdict>& decision, const Explanation& why,
                  const std::optional<SocketIdentity>& socket);
  FilterFlow flowOf(const Key& key, std::uint32_t ifindex, bool socketFlow) const;

  // A packet to drop without marking its connection: its socket is gone.
  static constexpr std::uint32_t kDropPacketOnly = ~0u;

  Doors doors_;
  std::shared_ptr<FilterDataProvider> provider_;
  const bool explain_;
  std::function<void(const LiveDecision&)> report_;
  Now now_;
  ConnectionTable connections_;
  RedecisionPolicy policy_;
  std::uint64_t cutShort_ = 0;
  FlowUsage* usage_ = nullptr;  // usage ledger
  // The sockets the kernel marked are looked for as often as the holders of watched ones are
  // (one handed to a blocked process counts as soon), and once more shortly after a change: a
  // connect under way when the verdicts ended may have been marked after the change's read.
  static constexpr auto kKernelWatchedAgain = std::chrono::milliseconds(20);
  Clock::time_point nextKernelLook_{};
  // The kernel's socket table is read whole at the first look (sockets an earlier run marked);
  // after it, the kernel tells each socket it marks.
  bool readKernelTable_ = true;
  std::uint64_t appsGeneration_ = 0;
  struct MarkedDatagramFlow {
    Key ends;
    std::uint64_t inode;
    std::uint64_t cookie;  // 0 where sock_diag gave none
  };
  // Bounded: past it, a port's are let go (their marks then last as long as the kernel keeps
  // their connections).
  static constexpr std::size_t kMaxMarkedDatagramFlows = 1 << 16;
  std::unordered_map<std::uint16_t, std::vector<MarkedDatagramFlow>> markedByPort_;
  std::size_t markedCount_ = 0;
};

}  // namespace tey
