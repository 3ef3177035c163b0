// The host layer: what the filter calls on the operating system's content-filter host, and the
// flow as the host hands it over. One virtual per host call; the Linux host and the tests each
// supply their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocklist/filter_block_list.h"
#include "common/plist_value.h"
#include "destination/remote_host.h"

namespace tey {

struct FilterConfiguration {
  std::optional<PlistDictionary> vendorConfiguration;
  // The block list of vendorConfiguration, where the host has read it already: the provider then
  // takes it rather than reading a long list once more. Nothing: the provider reads it.
  std::optional<FilterBlockList> blockList;
};

struct HostError {
  std::string localizedDescription;
};

// Network rule of the host: no network and prefix 0 match every address.
struct NetworkRule {
  std::optional<std::string> remoteNetwork;
  int remotePrefix = 0;
  std::optional<std::string> localNetwork;
  int localPrefix = 0;
  int protocol = 0;   // any
  int direction = 0;  // any
  bool operator==(const NetworkRule&) const = default;
};

enum class FilterAction { allow = 1, drop = 2, remediate = 3, filterData = 4 };

struct FilterRule {
  NetworkRule networkRule;
  FilterAction action = FilterAction::filterData;
  bool operator==(const FilterRule&) const = default;
};

struct FilterSettings {
  std::vector<FilterRule> rules;
  FilterAction defaultAction = FilterAction::allow;
  bool operator==(const FilterSettings&) const = default;
};

// An observation lasts as long as its handle.
class Observation {
 public:
  virtual ~Observation() = default;
};

// Releasing a token does not end its registration; only removeObserver does.
struct NotificationToken {
  std::uint64_t id = 0;
};

// Thread-safe: configuration calls may come from any thread; handlers run on the thread that
// changes the configuration or posts the notification.
class FilterHost {
 public:
  virtual ~FilterHost() = default;
  virtual std::shared_ptr<const FilterConfiguration> filterConfiguration() const = 0;
  // Observation of "filterConfiguration" with the option new only: no initial call.
  virtual std::unique_ptr<Observation> observeFilterConfiguration(
      std::function<void()> handler) = 0;
  // Registration for the configuration-change notification, any sender, no queue.
  virtual NotificationToken addConfigurationChangeObserver(std::function<void()> handler) = 0;
  virtual void removeObserver(NotificationToken token) = 0;
  // The completion is called once, with an error or none.
  virtual void applySettings(const FilterSettings& settings,
                             std::function<void(std::optional<HostError>)> completion) = 0;
};

// What a flow offers the filter.
struct FilterFlow {
  bool isSocketFlow = true;
  std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
  FlowEndpoints endpoints;
  bool operator==(const FilterFlow&) const = default;
};

// The process entry hands the process to this and then serves it for ever.
class ExtensionProcessHost {
 public:
  virtual ~ExtensionProcessHost() = default;
  // Creates and drives the provider; returns.
  virtual void startSystemExtensionMode() = 0;
  // Serves the process until it ends; never returns.
  [[noreturn]] virtual void dispatchMain() = 0;
};

[[noreturn]] void runExtensionProcess(ExtensionProcessHost& host);

}  // namespace tey
