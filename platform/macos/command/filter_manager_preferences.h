// The block list in the system's content-filter configuration: NEFilterManager's provider
// configuration and its vendorConfiguration, loaded and saved through the framework.
#pragma once

#include <string>

#include "common/time_source.h"
#include "companion/filter_preferences.h"

namespace tey::macos {

// Waits for the framework's answers by running the main run loop, so it is for a command's
// main thread. Not thread-safe.
class FilterManagerPreferences final : public FilterPreferences {
 public:
  std::string name() const override { return "the system's content-filter configuration"; }
  std::variant<PlistDictionary, Failure> loadVendorConfiguration() const override;
  std::optional<Failure> saveVendorConfiguration(const PlistDictionary& vendor) override;
};

// Creates or completes the filter configuration for our extension (sockets filtered, enabled),
// keeping a block list already saved, else an empty one.
std::optional<Failure> installFilterConfiguration();
// Removes the filter configuration; its block list goes with it.
std::optional<Failure> removeFilterConfiguration();

struct FilterStatus {
  bool installed = false;  // a configuration for our extension is saved
  bool enabled = false;
  std::size_t blocks = 0;  // entries of its block list still in force
};
std::variant<FilterStatus, Failure> filterStatus(WallTime now);

}  // namespace tey::macos
