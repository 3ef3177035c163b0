/*
 * Answers settings changes with the result a test picks, at once or when it releases the queued
 * completions.
 */
#include "provider/testing/simulated_filter_host.h"

#include <utility>

namespace tey {

void SimulatedFilterHost::applySettings(const FilterSettings& settings,
                                        std::function<void(std::optional<HostError>)> completion) {
  // The store records them; its completion is replaced by the knobs' answer.
  ConfigurationStore::applySettings(settings, [](std::optional<HostError>) {});
  // Outer nullopt means the completion was queued; an inner nullopt is an answer without error, so
  // line-up with `if (error)` still completes it.
  auto error = knobs_.with([&](Knobs& k) -> std::optional<std::optional<HostError>> {
    if (k.holdSettings) {
      k.pendingSettings.push_back(std::move(completion));
      return std::nullopt;
    }
    return k.settingsError;
  });
  if (error) completion(std::move(*error));
}

void SimulatedFilterHost::completePendingSettings() {
  auto [pending, error] = knobs_.with([](Knobs& k) {
    // Queued completions get the error set at release, not the one at apply time.
    return std::make_pair(std::exchange(k.pendingSettings, {}), k.settingsError);
  });
  for (auto& completion : pending) completion(error);
}

void SimulatedFilterHost::setSettingsError(std::optional<HostError> error) {
  knobs_.with([&](Knobs& k) { k.settingsError = std::move(error); });
}

void SimulatedFilterHost::holdSettingsCompletions(bool hold) {
  // Passing false leaves already queued completions waiting for completePendingSettings().
  knobs_.with([&](Knobs& k) { k.holdSettings = hold; });
}

}  // namespace tey
