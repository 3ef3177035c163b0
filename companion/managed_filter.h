// A Mac whose filter configuration came from a configuration profile (device management): the
// app may not change it, so the command only activates the extension there and says who
// manages the Mac, where the configuration tells.
#pragma once

#include <optional>
#include <string>

namespace tey {

// What the loaded filter configuration shows of where it came from.
struct FilterConfigurationFacts {
  bool ours = false;  // it names this product's extension
  // The configuration's organization: a profile's Organization; this command never sets it.
  std::optional<std::string> organization;
  // The system refused a save with permission denied: a profile's configuration too, whether or
  // not it names an organization.
  bool saveDenied = false;
};

bool isManagedConfiguration(const FilterConfigurationFacts& facts);

// "this Mac's filter comes from a configuration profile of Example Corp" (or without "of ..."
// where the configuration names none); its text is escaped for a terminal.
std::string managedText(const FilterConfigurationFacts& facts);

// Why a verb that changes the configuration is not done on a managed Mac.
std::string managedRefusal(const FilterConfigurationFacts& facts, const std::string& verb);

}  // namespace tey
