// The live filter on Linux: the configuration is kept in memory as the configuration file gives
// it, its block list (with the ends the clock holds) in the judge; starting installs the rules
// that send this network namespace's connections to the netfilter queues, and each queue's
// packets are judged on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/guarded.h"
#include "judge/judge.h"
#include "platform/linux/live/block_clock.h"
#include "platform/linux/live/kernel/live_firewall.h"
#include "platform/linux/live/kernel/nfqueue_flow_source.h"
#include "provider/filter_host.h"
#include "usage/flow_usage.h"

namespace tey {

struct LiveQueueOptions {
  bool ebpf = true;             // load the socket owner program (else /proc alone)
  bool dropOnOverload = false;  // a full queue drops packets instead of passing them
  // Where what each block has run is kept across restarts (none: not kept).
  std::optional<std::string> stateFile;
  // Usage ledger: a tally for each queue's thread (none: usage is not counted).
  std::function<std::unique_ptr<FlowUsage>()> usage = {};
};

// Configuration calls are thread-safe. The others come from the thread that owns the host.
// Each queue is served by a thread of its own once the rules are installed; the judge is asked
// from all of them at once, and report is called from all of them too.
class LiveFilterHost final {
 public:
  // Queues first, first + 1, ... (queues of them); the kernel spreads connections over them by
  // their addresses, so both directions of a connection meet in one queue.
  LiveFilterHost(int first, int queues, bool explain,
                 std::function<void(const LiveDecision&)> report, LogChannel& hostLog,
                 LiveQueueOptions options = {});
  ~LiveFilterHost();
  LiveFilterHost(const LiveFilterHost&) = delete;
  LiveFilterHost& operator=(const LiveFilterHost&) = delete;

  // Installs the rules (the queues must be claimed) and starts serving the queues; on failure
  // nothing is left installed, and the reason is given.
  std::optional<Failure> startFiltering();

  // The configuration as given, with its block list read once: the list (its ends held) goes to
  // the judge, then every queue's thread decides its watched connections again.
  void changeConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  // As changeConfiguration, and returns only once every queue decides by it and has decided its
  // open connections again: what it blocks is refused and cut by then.
  void enforceConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  // As changeConfiguration, before the queues are served: nothing is decided again.
  void setFilterConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  // The configuration in force, its ends held.
  std::shared_ptr<const FilterConfiguration> filterConfiguration() const;

  // Binds the queues before anything else is done, so that a queue another filter holds is
  // refused while nothing of that filter's has been touched.
  std::optional<Failure> claimQueue();
  // The judge that decides the flows; it gets the block list in force now and every one after.
  // Held until shutdown(). Before the queues are served and the configuration is changed from
  // other threads.
  void attach(std::shared_ptr<Judge> judge);
  bool filtering() const { return filtering_.load(); }
  // Whether the socket owner program runs (the kernel path), once the settings are applied.
  bool kernelRecord() const { return creators_ != nullptr; }
  // The wall clock the judge judges blocks by: one set forward ends no block early.
  std::shared_ptr<const TimeSource> clock() const { return clock_; }
  std::shared_ptr<BlockClock> blockClock() const { return clock_; }
  // Removes the rules, then stops the queues' threads, closes the queues and lets go of the
  // judge.
  void shutdown();

 private:
  struct Lane;  // one queue and the thread that serves it

  void serve(Lane& lane);
  // Once a second, on the first queue's thread: packets the rules sent to the queues that
  // never arrived passed without a verdict (the queue was full, or a reader fell behind).
  void countLost();
  // On the first queue's thread: the socket owner program's events, to every queue.
  void readOwnerEvents();
  // On the first queue's thread, once a second while the kernel holds verdicts: each process
  // it refused meanwhile is judged once, as a flow of it would be, for the drop log and the
  // notifications (unless its one refusal was told as it came).
  void readRefusals();
  void tellRefused(Judge& judge, pid_t pid);
  // Usage ledger: count connects of pid the kernel refused; whose pid is (none: unknown).
  void countRefused(Judge& judge, pid_t pid, std::uint64_t count);
  struct RefusedApp {
    std::string app;
    uid_t uid;
    std::chrono::steady_clock::time_point noted;
  };
  const RefusedApp* refusedApp(Judge& judge, pid_t pid);
  // On the first queue's thread, with readRefusals(): what the kernel refused over a process's
  // or a user's share of the queue, logged per user at once and then at most every 30 s.
  void readShareRefusals();
  // Whether the block list blocks anything (its ends may be held against a clock's step).
  bool blocksInForce() const;
  // After the wall clock may have been set: the blocks' ends held again, and every queue told.
  void holdAgain();
  // The configuration replaced and every queue told; the number of the change.
  std::uint64_t change(std::optional<PlistDictionary> vendorConfiguration);
  // Stores a configuration as the clock held it, and hands its block list to the judge.
  std::shared_ptr<const FilterConfiguration> apply(FilterConfiguration held);

  const int first_;
  LogChannel& hostLog_;
  const LiveQueueOptions options_;
  // Loaded when the filter starts (nothing when it could not be); shared with every queue.
  std::shared_ptr<SocketCreators> creators_;
  // Asked by every queue, and told of what the kernel refused, so the drop log and the
  // notifications hear of it; set before the queues' threads start.
  std::shared_ptr<Judge> judge_;
  // The configuration in force and the list read from it, which the judge has; replaced under
  // the clock's lock, in the order held.
  struct InForce {
    std::shared_ptr<const FilterConfiguration> configuration =
        std::make_shared<const FilterConfiguration>();
    std::shared_ptr<const FilterBlockList> list =
        std::make_shared<const FilterBlockList>(FilterBlockList::empty());
  };
  Guarded<InForce> inForce_;
  std::shared_ptr<BlockClock> clock_;
  // The network namespace filtered (its device and inode), whose processes' execs count.
  const std::optional<std::pair<dev_t, ino_t>> network_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Changes of the configuration so far; each lane says which it has decided by.
  std::atomic<std::uint64_t> changes_{0};
  bool claimed_ = false;
  std::atomic<bool> filtering_{false};
  // Installed and removed on the owner's thread, its counter read on the first queue's thread.
  Guarded<std::unique_ptr<LiveFirewall>> firewall_;
  // What the rules had sent, a tick and two ticks ago: anything sent two ticks ago that has
  // not arrived by now is lost.
  std::optional<std::uint64_t> sentBefore_[2];
  std::uint64_t reportedLost_ = 0;
  // Whether the first queue's thread counts lost packets now; another queue that takes a
  // packet while it does not wakes it.
  std::atomic<bool> countingLost_{false};
  // The first queue's thread's: processes whose first refusal this second was told at once.
  std::unordered_set<pid_t> toldRefused_;
  // Usage ledger: the first queue's thread's; refused processes' applications, for 10 s.
  std::unordered_map<pid_t, RefusedApp> refusedApps_;
  // The first queue's thread's: per user, when its refusals over its share were last logged and
  // how many came since.
  struct ShareRefused {
    std::chrono::steady_clock::time_point logged{};
    std::uint64_t since = 0;
  };
  std::unordered_map<uid_t, ShareRefused> shareRefused_;
};

}  // namespace tey
