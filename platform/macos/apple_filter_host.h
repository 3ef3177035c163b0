// The host layer on the real provider object: its filter configuration and the change
// notification, observation of the configuration, and network rules applied as the platform's
// filter settings.
#pragma once

#import <NetworkExtension/NetworkExtension.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/guarded.h"
#include "provider/filter_host.h"

namespace tey::macos {

// The rule with the newest API the running system has.
NENetworkRule* platformNetworkRule(const NetworkRule& rule);

// Thread-safe. Holds the provider weakly: the provider owns the core provider, which owns this.
class AppleFilterHost final : public FilterHost {
 public:
  explicit AppleFilterHost(NEFilterDataProvider* provider) : provider_(provider) {}

  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override;
  std::unique_ptr<Observation> observeFilterConfiguration(std::function<void()> handler) override;
  NotificationToken addConfigurationChangeObserver(std::function<void()> handler) override;
  void removeObserver(NotificationToken token) override;
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override;

 private:
  struct Tokens {
    std::map<std::uint64_t, id> registered;
    std::uint64_t next = 1;
  };
  __weak NEFilterDataProvider* provider_;
  Guarded<Tokens> tokens_;
};

}  // namespace tey::macos
