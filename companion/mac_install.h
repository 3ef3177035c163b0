// install and uninstall on a Mac: the system extension, the filter configuration and the
// product's rights, in that order. On a managed Mac, whose configuration is a profile's, install
// only activates the extension and saves nothing over the configuration.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/expected.h"
#include "companion/companion_verbs.h"
#include "companion/managed_filter.h"

namespace tey {

// A configuration change's end: done, or refused as a profile's (with what it shows).
struct ConfigurationChange {
  std::optional<FilterConfigurationFacts> managed;
};

// What the verbs need of the Mac's frameworks. Say is told what the person must do meanwhile.
class MacFilterSystem {
 public:
  using Say = std::function<void(const std::string&)>;
  virtual ~MacFilterSystem() = default;
  virtual Expected<void> activateExtension(const Say& say) = 0;
  virtual Expected<void> deactivateExtension(const Say& say) = 0;
  // The saved configuration of our extension; nothing when none is saved.
  virtual Expected<std::optional<FilterConfigurationFacts>> configuration() = 0;
  // Creates or completes ours (a block list already saved stays).
  virtual Expected<ConfigurationChange> saveConfiguration() = 0;
  virtual Expected<ConfigurationChange> removeConfiguration() = 0;
  // The rights of the authorization database (mac_rights.h).
  virtual Expected<void> defineRights() = 0;
};

int macInstallVerb(MacFilterSystem& system, const MacFilterSystem::Say& say, CtlStreams io);
int macUninstallVerb(MacFilterSystem& system, const MacFilterSystem::Say& say, CtlStreams io);

}  // namespace tey
