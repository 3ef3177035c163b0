// The host's configuration store, observation and notification center, kept in memory: what
// the Linux live and trace hosts hand the provider as its platform. Settings are taken as
// applied at once; testing/simulated_filter_host.h can make them fail or wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/guarded.h"
#include "provider/filter_host.h"

namespace tey {

// Thread-safe. Handlers run on the thread that changes the configuration or posts the
// notification, outside every lock of this class.
class ConfigurationStore : public FilterHost {
 public:
  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override;
  std::unique_ptr<Observation> observeFilterConfiguration(std::function<void()> handler) override;
  NotificationToken addConfigurationChangeObserver(std::function<void()> handler) override;
  void removeObserver(NotificationToken token) override;
  // Records the settings and completes at once, without error.
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override;

  // Replaces the configuration (the observation fires) and posts the change notification; the
  // configuration as stored.
  std::shared_ptr<const FilterConfiguration> changeConfiguration(
      std::optional<PlistDictionary> vendorConfiguration);
  // The same with the block list the caller read from it (FilterConfiguration::blockList).
  std::shared_ptr<const FilterConfiguration> changeConfiguration(FilterConfiguration configuration);
  // The two halves of a change, for callers that need them apart.
  std::shared_ptr<const FilterConfiguration> setFilterConfiguration(
      std::optional<PlistDictionary> vendorConfiguration);
  std::shared_ptr<const FilterConfiguration> setFilterConfiguration(
      FilterConfiguration configuration);
  void postConfigurationChange();

  std::optional<FilterSettings> appliedSettings() const;
  std::size_t observationCount() const;
  std::size_t notificationObserverCount() const;

 private:
  class ObservationHandle;
  using Handlers = std::map<std::uint64_t, std::shared_ptr<std::function<void()>>>;
  struct State {
    std::shared_ptr<const FilterConfiguration> configuration =
        std::make_shared<const FilterConfiguration>();
    Handlers observations;
    Handlers notifications;
    std::uint64_t nextId = 1;
    std::optional<FilterSettings> applied;
  };

  static void fire(const Handlers& handlers);

  std::shared_ptr<Guarded<State>> state_ = std::make_shared<Guarded<State>>();
};

}  // namespace tey
