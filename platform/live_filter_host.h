// The host of the live filter on Linux: it plays the part of the operating system's filter
// host. The configuration is kept in memory as the configuration file gives it; applying the
// filter settings opens the netfilter queue and installs the rules that send this network
// namespace's connections to it; the queue's packets reach the provider as flows.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/live_firewall.h"
#include "platform/nfqueue_flow_source.h"
#include "provider/filter_data_provider.h"
#include "provider/simulated_filter_host.h"

namespace tey {

// Configuration calls are thread-safe; the queue calls (attach, fd, handleReadable, tick,
// shutdown) belong to the one thread that serves the queue.
class LiveFilterHost final : public FilterHost {
 public:
  LiveFilterHost(int queue, bool explain, std::function<void(const LiveDecision&)> report,
                 LogChannel& hostLog);
  ~LiveFilterHost() override;

  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override;
  std::unique_ptr<Observation> observeFilterConfiguration(std::function<void()> handler) override;
  NotificationToken addConfigurationChangeObserver(std::function<void()> handler) override;
  void removeObserver(NotificationToken token) override;
  // Opens the queue and installs the rules; on failure nothing is left installed and the
  // completion gets the reason.
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override;

  // Replaces the configuration: the observation fires, then the notification is posted.
  void changeConfiguration(std::optional<PlistDictionary> vendorConfiguration);
  void setFilterConfiguration(std::optional<PlistDictionary> vendorConfiguration);

  // The provider whose entry points receive the flows. Held until shutdown().
  void attach(std::shared_ptr<FilterDataProvider> provider);
  bool filtering() const { return queue_ != nullptr; }
  int fd() const;  // -1 while not filtering
  void handleReadable();
  void tick();
  // Removes the rules, then closes the queue and lets go of the provider.
  void shutdown();

 private:
  const int queueNumber_;
  const bool explain_;
  std::function<void(const LiveDecision&)> report_;
  LogChannel& hostLog_;
  SimulatedFilterHost configuration_;
  std::shared_ptr<FilterDataProvider> provider_;
  std::unique_ptr<NfqueueFlowSource> queue_;
  std::unique_ptr<LiveFirewall> firewall_;
};

}  // namespace tey
