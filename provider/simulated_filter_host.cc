/*
 * Keeps the configuration, registrations and settings in one guarded state and plays the system's
 * part towards a provider. Handlers and completions are copied or moved out under the guard and
 * called after it is released, since they may call back into the host, as a provider does when it
 * reads the new configuration. Changing the configuration calls the observations, and posting a
 * change calls the notification observers.
 */
#include "provider/simulated_filter_host.h"

namespace tey {

class SimulatedFilterHost::ObservationHandle final : public Observation {
 public:
  ObservationHandle(std::weak_ptr<Guarded<State>> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  // The handle holds the state weakly, so it may outlive the host; there is then nothing left to
  // erase.
  ~ObservationHandle() override {
    if (const auto state = state_.lock()) {
      state->with([&](State& s) { s.observations.erase(id_); });
    }
  }

 private:
  std::weak_ptr<Guarded<State>> state_;
  std::uint64_t id_;
};

std::shared_ptr<const FilterConfiguration> SimulatedFilterHost::filterConfiguration() const {
  return state_->with([](const State& s) { return s.configuration; });
}

std::unique_ptr<Observation> SimulatedFilterHost::observeFilterConfiguration(
    std::function<void()> handler) {
  const auto id = state_->with([&](State& s) {
    // Handlers are held by shared pointer, so a snapshot of the map is cheap and keeps a handler
    // alive even if it is removed while being called. Both kinds of registration draw their IDs
    // from one counter.
    s.observations.emplace(s.nextId, std::make_shared<std::function<void()>>(std::move(handler)));
    return s.nextId++;
  });
  return std::make_unique<ObservationHandle>(state_, id);
}

NotificationToken SimulatedFilterHost::addConfigurationChangeObserver(
    std::function<void()> handler) {
  return state_->with([&](State& s) {
    s.notifications.emplace(s.nextId, std::make_shared<std::function<void()>>(std::move(handler)));
    return NotificationToken{s.nextId++};
  });
}

void SimulatedFilterHost::removeObserver(NotificationToken token) {
  state_->with([&](State& s) { s.notifications.erase(token.id); });
}

void SimulatedFilterHost::applySettings(const FilterSettings& settings,
                                        std::function<void(std::optional<HostError>)> completion) {
  // The outer optional says whether to complete now, the inner one carries the result. An empty
  // outer value means that the completion was moved to the pending list and must not be called
  // here; a present outer value with an empty inner one means success.
  auto error = state_->with([&](State& s) -> std::optional<std::optional<HostError>> {
    s.applied = settings;
    if (s.holdSettings) {
      s.pendingSettings.push_back(std::move(completion));
      return std::nullopt;
    }
    return s.settingsError;
  });
  if (error) completion(std::move(*error));
}

void SimulatedFilterHost::completePendingSettings() {
  auto [pending, error] = state_->with([](State& s) {
    // Taking the whole list out means that each completion runs once, even if this is called
    // again. The error is the one set now, not the one in force when the settings were applied.
    return std::make_pair(std::exchange(s.pendingSettings, {}), s.settingsError);
  });
  for (auto& completion : pending) completion(error);
}

void SimulatedFilterHost::fire(const Handlers& handlers) {
  for (const auto& [id, handler] : handlers) (*handler)();
}

void SimulatedFilterHost::setFilterConfiguration(std::optional<PlistDictionary> vendor) {
  auto configuration =
      std::make_shared<const FilterConfiguration>(FilterConfiguration{std::move(vendor)});
  // Stores the configuration and copies the observers in one step, so a handler called below finds
  // at least this configuration. The pointer is set even when vendor is absent.
  const auto observers = state_->with([&](State& s) {
    s.configuration = std::move(configuration);
    return s.observations;
  });
  fire(observers);
}

void SimulatedFilterHost::postConfigurationChange() {
  fire(state_->with([](const State& s) { return s.notifications; }));
}

void SimulatedFilterHost::changeConfiguration(std::optional<PlistDictionary> vendorConfiguration) {
  // Observations fire first, then notifications, and both after the new value is stored.
  setFilterConfiguration(std::move(vendorConfiguration));
  postConfigurationChange();
}

void SimulatedFilterHost::setSettingsError(std::optional<HostError> error) {
  state_->with([&](State& s) { s.settingsError = std::move(error); });
}

void SimulatedFilterHost::holdSettingsCompletions(bool hold) {
  // Ending the hold does not release completions already pending; completePendingSettings does
  // that.
  state_->with([&](State& s) { s.holdSettings = hold; });
}

std::optional<FilterSettings> SimulatedFilterHost::appliedSettings() const {
  return state_->with([](const State& s) { return s.applied; });
}

std::size_t SimulatedFilterHost::observationCount() const {
  return state_->with([](const State& s) { return s.observations.size(); });
}

std::size_t SimulatedFilterHost::notificationObserverCount() const {
  return state_->with([](const State& s) { return s.notifications.size(); });
}

}  // namespace tey
