// The host of the live filter on Linux: it plays the part of the operating system's filter
// host. The configuration is kept in memory as the configuration file gives it; applying the
// filter settings installs the rules that send this network namespace's connections to the
// netfilter queue; the queue's packets reach the provider as flows.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/failure.h"
#include "platform/live_firewall.h"
#include "platform/nfqueue_flow_source.h"
#include "provider/filter_data_provider.h"
#include "provider/simulated_filter_host.h"

namespace tey {

// Configuration calls are thread-safe; the others belong to the one thread that serves the
// queue.
class LiveFilterHost final : public FilterHost {
 public:
  LiveFilterHost(int queue, bool explain, std::function<void(const LiveDecision&)> report,
                 LogChannel& hostLog);
  ~LiveFilterHost() override;

  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override;
  std::unique_ptr<Observation> observeFilterConfiguration(std::function<void()> handler) override;
  NotificationToken addConfigurationChangeObserver(std::function<void()> handler) override;
  void removeObserver(NotificationToken token) override;
  // Installs the rules (the queue must be claimed); on failure nothing is left installed and
  // the completion gets the reason.
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override;

  // Replaces the configuration: the observation fires, then the notification is posted.
  void changeConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  void setFilterConfiguration(std::optional<PlistDictionary> vendorConfiguration);

  // Binds the queue before anything else is done, so that a queue another filter holds is
  // refused while nothing of that filter's has been touched.
  std::optional<Failure> claimQueue();
  // The provider whose entry points receive the flows. Held until shutdown().
  void attach(std::shared_ptr<FilterDataProvider> provider);
  bool filtering() const { return firewall_ != nullptr; }

  int queueFd() const;   // -1 while not filtering
  int closedFd() const;  // closed-socket notifications; -1 while not filtering
  void handleReadable();
  void handleClosed();
  // Readable when a block may have begun: the block list changed, or the wall clock was set.
  // handleMaybeBlocked() then decides every watched connection again.
  int changedFd() const { return changed_; }
  int clockFd() const { return clock_; }
  void handleMaybeBlocked();
  // How long the server may wait for events before tick() is due, in milliseconds.
  int msUntilTick() const;
  void tick();
  // Removes the rules, then closes the queue and lets go of the provider.
  void shutdown();

 private:
  const int queueNumber_;
  SimulatedFilterHost configuration_;
  std::unique_ptr<NfqueueFlowSource> queue_;
  bool claimed_ = false;
  std::unique_ptr<LiveFirewall> firewall_;
  std::chrono::steady_clock::time_point lastSecond_ = std::chrono::steady_clock::now();
  int changed_ = -1;  // eventfd, written on the thread that changes the configuration
  int clock_ = -1;    // timerfd that reports steps of the wall clock
};

}  // namespace tey
