// The decisions of the live filter, with no I/O of its own: each queued packet of a connection
// is new (decided by the socket's holders), waits for an owner that has not appeared yet, is
// allowed or cut, or is watched and decided again whenever a decision could change. The kernel
// is reached only through the doors of kernel_interfaces.h; the judge decides.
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

#include "judge/judge.h"
#include "platform/linux/live/core/connection_table.h"
#include "platform/linux/live/core/kernel_interfaces.h"
#include "platform/linux/live/core/packet_headers.h"
#include "platform/linux/live/core/redecision_policy.h"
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

// A decision about a socket held by several processes: each holder is judged in turn, and the
// flow is dropped if any holder's application is blocked (with that block's end), watched if
// any is watched, else allowed. With no holder it is judged once, as no process's. why, when
// given, gets the explanation of the holder whose verdict stands. judge(owner, why) gives one
// judgement.
template <class JudgeOne>
Judgement decideForHolders(const std::vector<pid_t>& holders, Explanation* why, JudgeOne&& judge) {
  static const std::optional<FlowOwner> noOwner;
  if (holders.empty()) return judge(noOwner, why);
  const auto rank = [](const Judgement& j) {
    return j.verdict == Verdict::drop ? 2 : j.verdict == Verdict::watch ? 1 : 0;
  };
  std::optional<Judgement> chosen;
  for (const pid_t pid : holders) {
    Explanation asked;
    const auto judgement =
        judge(std::optional<FlowOwner>(FlowOwner{.pid = pid}), why ? &asked : nullptr);
    if (!chosen || rank(judgement) > rank(*chosen)) {
      chosen = judgement;
      if (why) *why = std::move(asked);
    }
    if (rank(*chosen) == 2) break;
  }
  return *chosen;
}

// What the kernel repeats at connect of a new flow's judgement, for the process it was about:
// nothing (a verdict on where the flow goes, such as a local destination), a refusal (0), or
// the mark its sockets get.
std::optional<std::uint32_t> kernelMarkFor(const Judgement& judgement);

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

  // The judge that decides; with none, every packet passes undecided.
  void attach(std::shared_ptr<Judge> judge) { judge_ = std::move(judge); }
  // Usage ledger: told of each identified new flow and refusal; none, not told. Outlives it.
  void attachUsage(FlowUsage* usage) { usage_ = usage; }
  // Usage ledger: told of each process refused at its exec, with its application and user, so
  // that its refusals count for it even once it is gone.
  std::function<void(pid_t, const std::string& app, uid_t)> refusedAtExec;

  // One readable packet from the queue: answered now, or held while its owner is looked for.
  void handlePacket(const QueuedPacket& packet);
  // Processes that became another program: the watched connections whose sockets they hold are
  // decided again now.
  void handleExecs(const std::vector<pid_t>& execed);
  // A socket the kernel found in the hands of holder, a process the filter refused, and
  // refuses in the kernel from then on: decided again now with holder among its holders (cut,
  // and the drop told). One this core does not watch is taken up only where watchUnknown.
  void handedToRefused(const KernelWatched& socket, pid_t holder, bool watchUnknown);
  // Processes that just execed, in the order the kernel told them. Each that runs a program
  // identified before (at a connect of an earlier process) is decided now, before it connects,
  // and the kernel repeats that verdict at its connects; a program never seen is left to its
  // first connect, so that a build's compilers cost one stat each. Past kDecidedAtExec such
  // processes in a second the rest, too, meet the queue at their first connect. A process that
  // execed twice meanwhile (a launcher that becomes the program it launches) is decided once, as
  // what it is now.
  static constexpr int kDecidedAtExec = 200;
  void decideAtExec(const std::vector<ExecedProcess>& execed);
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
  void repeatInKernel(const Judgement& judgement, const Watched& watched);
  // A blocked maker of a datagram socket that closed: the kernel refuses its next sends.
  void refuseClosedMakerInKernel(const Judgement& judgement, const Key& ends);
  // The sockets the kernel marked for watching that the table lacks, now watched; their ends.
  // Reads the whole socket table only at the first call and where the kernel could not tell
  // every socket it marked.
  std::vector<Key> findKernelWatched();
  // The kernel's verdicts end when the installed applications change, which the judge's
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
  static Destination destinationOf(const Key& key);
  // Usage ledger: a new flow's judgement, told as the application's connection or refusal.
  void countUsage(const Judgement& decision, const Explanation& why,
                  const std::optional<SocketIdentity>& socket);

  // A packet to drop without marking its connection: its socket is gone.
  static constexpr std::uint32_t kDropPacketOnly = ~0u;

  Doors doors_;
  std::shared_ptr<Judge> judge_;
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
  // This second's processes decided at exec.
  Clock::time_point execSecond_{};
  int decidedAtExec_ = 0;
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
