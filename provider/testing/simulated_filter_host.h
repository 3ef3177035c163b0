// The configuration store with the knobs a test turns: settings that fail, or whose completion
// waits until the test lets it go.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "common/guarded.h"
#include "provider/configuration_store.h"

namespace tey {

// Thread-safe.
class SimulatedFilterHost : public ConfigurationStore {
 public:
  // Completes with settingsError() unless completions are held back.
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override;
  void setSettingsError(std::optional<HostError> error);
  // Keeps settings completions until completePendingSettings().
  void holdSettingsCompletions(bool hold);
  void completePendingSettings();

 private:
  struct Knobs {
    std::optional<HostError> settingsError;
    bool holdSettings = false;
    std::vector<std::function<void(std::optional<HostError>)>> pendingSettings;
  };
  Guarded<Knobs> knobs_;
};

}  // namespace tey
