// The host of the live filter on Linux: it plays the part of the operating system's filter
// host. The configuration is kept in memory as the configuration file gives it; applying the
// filter settings installs the rules that send this network namespace's connections to the
// netfilter queues; each queue's packets reach the provider as flows, on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/guarded.h"
#include "platform/linux/live/block_clock.h"
#include "platform/linux/live/kernel/live_firewall.h"
#include "platform/linux/live/kernel/nfqueue_flow_source.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"

namespace tey {

struct LiveQueueOptions {
  bool ebpf = true;             // load the socket owner program (else /proc alone)
  bool dropOnOverload = false;  // a full queue drops packets instead of passing them
  // Where what each block has run is kept across restarts (none: not kept).
  std::optional<std::string> stateFile;
};

// Configuration calls are thread-safe. The others come from the thread that owns the host.
// Each queue is served by a thread of its own once the rules are installed; the provider's
// entry points are called from all of them at once, and report is too.
class LiveFilterHost final : public FilterHost {
 public:
  // Queues first, first + 1, ... (queues of them); the kernel spreads connections over them by
  // their addresses, so both directions of a connection meet in one queue.
  LiveFilterHost(int first, int queues, bool explain,
                 std::function<void(const LiveDecision&)> report, LogChannel& hostLog,
                 LiveQueueOptions options = {});
  ~LiveFilterHost() override;

  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override;
  std::unique_ptr<Observation> observeFilterConfiguration(std::function<void()> handler) override;
  NotificationToken addConfigurationChangeObserver(std::function<void()> handler) override;
  void removeObserver(NotificationToken token) override;
  // Installs the rules (the queues must be claimed) and starts serving the queues; on failure
  // nothing is left installed and the completion gets the reason.
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override;

  // Replaces the configuration: the observation fires, then the notification is posted, then
  // every queue's thread decides its watched connections again.
  void changeConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  // As changeConfiguration, and returns only once every queue decides by it and has decided its
  // open connections again: what it blocks is refused and cut by then.
  void enforceConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  void setFilterConfiguration(std::optional<PlistDictionary> vendorConfiguration);

  // Binds the queues before anything else is done, so that a queue another filter holds is
  // refused while nothing of that filter's has been touched.
  std::optional<Failure> claimQueue();
  // The provider whose entry points receive the flows. Held until shutdown().
  void attach(std::shared_ptr<FilterDataProvider> provider);
  bool filtering() const { return filtering_.load(); }
  // The wall clock the provider judges blocks by: one set forward ends no block early.
  std::shared_ptr<const TimeSource> clock() const { return clock_; }
  std::shared_ptr<BlockClock> blockClock() const { return clock_; }
  // Removes the rules, then stops the queues' threads, closes the queues and lets go of the
  // provider.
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
  // it refused meanwhile is told to the provider once, as the flow it refused (unless its one
  // refusal was told as it came).
  void readRefusals();
  void tellRefused(FilterDataProvider& provider, pid_t pid);
  // On the first queue's thread, with readRefusals(): what the kernel refused over a process's
  // or a user's share of the queue, logged per user at once and then at most every 30 s.
  void readShareRefusals();
  // Whether the block list blocks anything (its ends may be held against a clock's step).
  bool blocksInForce() const;
  // A process that just execed a program identified before (at a connect of an earlier
  // process) is decided before it connects, and the kernel repeats that verdict at its first
  // connect; a program never seen is left to its first connect, so that a build's compilers
  // cost one stat each. Past kDecidedAtExec such processes in a second the rest, too, meet the
  // queue at their first connect.
  static constexpr int kDecidedAtExec = 200;
  void decideAtExec(FilterDataProvider& provider, const OwnerEvent& event);
  // After the wall clock may have been set: the blocks' ends held again, and every queue told.
  void holdAgain();
  // The configuration replaced and every queue told; the number of the change.
  std::uint64_t change(std::optional<PlistDictionary> vendorConfiguration);

  const int first_;
  const bool explain_;
  const std::function<void(const LiveDecision&)> report_;
  LogChannel& hostLog_;
  const LiveQueueOptions options_;
  // Loaded when the filter starts (nothing when it could not be); shared with every queue.
  std::shared_ptr<SocketCreators> creators_;
  // Told of what the kernel refused, so the drop log and the notifications hear of it; set
  // before the queues' threads start. Weak: the provider holds this host.
  std::weak_ptr<FilterDataProvider> provider_;
  ConfigurationStore configuration_;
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
  // The first queue's thread's: this second's processes decided at exec.
  std::chrono::steady_clock::time_point execSecond_{};
  // The first queue's thread's: processes whose first refusal this second was told at once.
  std::unordered_set<pid_t> toldRefused_;
  // The first queue's thread's: per user, when its refusals over its share were last logged and
  // how many came since.
  struct ShareRefused {
    std::chrono::steady_clock::time_point logged{};
    std::uint64_t since = 0;
  };
  std::unordered_map<uid_t, ShareRefused> shareRefused_;
  int decidedAtExec_ = 0;
};

}  // namespace tey
