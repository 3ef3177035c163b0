// The block list in the system's content-filter configuration: NEFilterManager's provider
// configuration and its vendorConfiguration, loaded and saved through the framework.
#pragma once

#include <string>

#include "common/time_source.h"
#include "companion/filter_preferences.h"
#include "companion/mac_install.h"
#include "companion/managed_filter.h"

namespace tey::macos {

// NEFilterManager is called on the main queue alone, each exchange (load, then read or edit and
// save) in one chain of completion handlers there; the calling thread waits for its end. A
// command's main thread serves the main run loop meanwhile; the app's chain of verbs waits on
// its own thread while the app's main thread serves the queue. Safe from any thread.
class FilterManagerPreferences final : public FilterPreferences {
 public:
  std::string name() const override { return "the system's content-filter configuration"; }
  Expected<PlistDictionary> loadVendorConfiguration() const override;
  // Refused on a managed Mac, whose configuration is the profile's.
  Expected<void> saveVendorConfiguration(const PlistDictionary& vendor) override;
};

// The saved configuration of our extension, as it shows where it came from; nothing when none.
Expected<std::optional<FilterConfigurationFacts>> filterConfigurationFacts();
// Creates or completes the filter configuration for our extension (sockets filtered, enabled),
// keeping a block list already saved, else an empty one. On a managed Mac it saves nothing and
// says so.
Expected<ConfigurationChange> installFilterConfiguration();
// Removes the filter configuration; its block list goes with it. Not on a managed Mac.
Expected<ConfigurationChange> removeFilterConfiguration();

struct FilterStatus {
  bool installed = false;  // a configuration for our extension is saved
  bool enabled = false;
  std::size_t blocks = 0;  // entries of its block list still in force
  std::optional<FilterConfigurationFacts> managed;
};
Expected<FilterStatus> filterStatus(WallTime now);

}  // namespace tey::macos
