// Real traffic as flows: the first packet of each connection of this network namespace is a
// new flow. Verdicts become connection marks, resets and socket aborts. A watched connection's
// packets pass in the kernel like an allowed one's; instead of counting its bytes, the filter
// decides it again, through the data entry point, whenever a decision could change: the block
// list or the wall clock changed, a process holding it became another program (exec), and once
// a second for everything else (a move to another unit, a socket handed on).
//
// This class is the queue's I/O loop: it reads the queue and the kernel's notices and hands
// them to DecisionCore, which decides; the kernel's doors are the real ones here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "judge/filter_log.h"
#include "platform/linux/live/core/decision_core.h"
#include "platform/linux/live/kernel/closed_sockets.h"
#include "platform/linux/live/kernel/kernel_sockets.h"
#include "platform/linux/live/kernel/netfilter_netlink.h"
#include "platform/linux/live/kernel/queue_channel.h"
#include "platform/linux/live/kernel/sock_diag.h"
#include "platform/linux/live/kernel/socket_creators.h"

namespace tey {

// Not thread-safe: one thread polls the fds and calls handleReadable(), handleClosed(),
// lookAgain() and tick(); only received() may be read from others.
class NfqueueFlowSource {
 public:
  NfqueueFlowSource(int queue, bool explain, std::function<void(const LiveDecision&)> report,
                    LogChannel& hostLog, bool failOpen = true);
  NfqueueFlowSource(const NfqueueFlowSource&) = delete;
  NfqueueFlowSource& operator=(const NfqueueFlowSource&) = delete;

  // Binds the queue; a queue another program holds is refused (with EPERM).
  std::optional<Failure> open();
  // The judge that decides; none is held before or after.
  void attach(std::shared_ptr<Judge> judge) { core_.attach(std::move(judge)); }
  // Usage ledger: see DecisionCore::attachUsage.
  void attachUsage(FlowUsage* usage) { core_.attachUsage(usage); }
  // Usage ledger: see DecisionCore::refusedAtExec. On this source's thread.
  void onRefusedAtExec(std::function<void(pid_t, const std::string&, uid_t)> told) {
    core_.refusedAtExec = std::move(told);
  }
  // The kernel's record of who made each socket, when it could be loaded: a new connection is
  // then decided by its socket's maker without reading /proc, the kernel repeats the verdict at
  // the maker's next connects, and a watched socket that enters another process is reported.
  // Shared by every queue; one of them (findsWatched) watches the sockets the kernel marked.
  // clock: the provider's, on which the kernel's refusals are measured.
  void attachCreators(std::shared_ptr<SocketCreators> creators, bool findsWatched,
                      std::shared_ptr<const TimeSource> clock = nullptr) {
    holders_.attachCreators(creators);
    if (creators) closed_.filterWith(creators->closedNoticeFilter());
    kernel_.attachCreators(std::move(creators), findsWatched, std::move(clock));
    findsWatched_ = findsWatched;
  }
  // Sockets handed to a process, processes that execed: their watched connections are decided
  // again now; a socket the kernel found in a refused process's hands is cut.
  void handleOwnerEvents(const std::vector<OwnerEvent>& events);
  // Processes that execed, decided before they connect (see DecisionCore::decideAtExec); on the
  // one thread that reads the kernel's events.
  void decideAtExec(const std::vector<OwnerEvent>& events);
  int fd() const { return channel_.fd(); }
  void handleReadable();
  // Closed sockets: their flows and connection entries are forgotten at once.
  int closedFd() const { return closed_.fd(); }
  void handleClosed();
  std::optional<std::chrono::steady_clock::time_point> nextLook() const { return core_.nextLook(); }
  void lookAgain() { core_.lookAgain(); }
  // Once a second: every watched connection decided again, and what went wrong since told.
  void tick();
  // Packets received from the queue so far; read from any thread.
  std::uint64_t received() const { return channel_.received(); }
  // After a change that can start a block (the block list, the wall clock).
  void redecideWatched() { core_.redecideAfterChange(); }

 private:
  LogChannel& hostLog_;
  // The doors come first: the core lets its waiting packets go through them when it ends.
  QueueChannel channel_;
  SockDiag diag_;
  ClosedSockets closed_;
  NetfilterNetlink netfilter_;
  KernelSocketHolders holders_{diag_};
  KernelSocketCutter cutter_{diag_, netfilter_};
  KernelVerdictTable kernel_{diag_};
  DecisionCore core_;
  bool findsWatched_ = false;  // also cuts the refused sockets no queue watches
  std::uint64_t reportedClosedOverruns_ = 0;
  std::uint64_t reportedCutShort_ = 0;
};

}  // namespace tey
