/*
 * Keeps the configuration, the applied settings and two maps of handlers in one locked State, and
 * runs the handlers when the configuration changes. A change is stored first; the handlers then
 * run from a copy of their map, outside the lock, so a handler may call back into the store.
 */
#include "provider/configuration_store.h"

namespace tey {

// Holds the state weakly, so a handle may outlive its store; its destructor then has nothing to
// erase.
class ConfigurationStore::ObservationHandle final : public Observation {
 public:
  ObservationHandle(std::weak_ptr<Guarded<State>> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  // Ends later calls only: a fire that copied the map before this erase can still run the handler
  // once.
  ~ObservationHandle() override {
    if (const auto state = state_.lock()) {
      state->with([&](State& s) { s.observations.erase(id_); });
    }
  }

 private:
  std::weak_ptr<Guarded<State>> state_;
  std::uint64_t id_;
};

std::shared_ptr<const FilterConfiguration> ConfigurationStore::filterConfiguration() const {
  return state_->with([](const State& s) { return s.configuration; });
}

std::unique_ptr<Observation> ConfigurationStore::observeFilterConfiguration(
    std::function<void()> handler) {
  // Both maps draw on one counter: if an observation gets 1, a notification observer registered
  // next gets 2. The increment comes after the emplace, so the ID returned is the key stored.
  const auto id = state_->with([&](State& s) {
    s.observations.emplace(s.nextId, std::make_shared<std::function<void()>>(std::move(handler)));
    return s.nextId++;
  });
  return std::make_unique<ObservationHandle>(state_, id);
}

NotificationToken ConfigurationStore::addConfigurationChangeObserver(
    std::function<void()> handler) {
  return state_->with([&](State& s) {
    s.notifications.emplace(s.nextId, std::make_shared<std::function<void()>>(std::move(handler)));
    return NotificationToken{s.nextId++};
  });
}

void ConfigurationStore::removeObserver(NotificationToken token) {
  state_->with([&](State& s) { s.notifications.erase(token.id); });
}

void ConfigurationStore::applySettings(const FilterSettings& settings,
                                       std::function<void(std::optional<HostError>)> completion) {
  state_->with([&](State& s) { s.applied = settings; });
  // Runs outside the lock and before applySettings returns.
  completion(std::nullopt);
}

void ConfigurationStore::fire(const Handlers& handlers) {
  for (const auto& [id, handler] : handlers) (*handler)();
}

std::shared_ptr<const FilterConfiguration> ConfigurationStore::setFilterConfiguration(
    std::optional<PlistDictionary> vendor) {
  return setFilterConfiguration(FilterConfiguration{std::move(vendor), std::nullopt});
}

std::shared_ptr<const FilterConfiguration> ConfigurationStore::setFilterConfiguration(
    FilterConfiguration given) {
  auto configuration = std::make_shared<const FilterConfiguration>(std::move(given));
  // Storing and copying share one lock: a handler registered later misses this round, but its
  // owner can already read the new configuration.
  const auto observers = state_->with([&](State& s) {
    s.configuration = configuration;
    return s.observations;
  });
  fire(observers);
  return configuration;
}

void ConfigurationStore::postConfigurationChange() {
  fire(state_->with([](const State& s) { return s.notifications; }));
}

std::shared_ptr<const FilterConfiguration> ConfigurationStore::changeConfiguration(
    std::optional<PlistDictionary> vendorConfiguration) {
  // Observation handlers finish before notification handlers begin; a handler registered for both
  // runs twice per change.
  auto stored = setFilterConfiguration(std::move(vendorConfiguration));
  postConfigurationChange();
  return stored;
}

std::shared_ptr<const FilterConfiguration> ConfigurationStore::changeConfiguration(
    FilterConfiguration configuration) {
  auto stored = setFilterConfiguration(std::move(configuration));
  postConfigurationChange();
  return stored;
}

std::optional<FilterSettings> ConfigurationStore::appliedSettings() const {
  return state_->with([](const State& s) { return s.applied; });
}

std::size_t ConfigurationStore::observationCount() const {
  return state_->with([](const State& s) { return s.observations.size(); });
}

std::size_t ConfigurationStore::notificationObserverCount() const {
  return state_->with([](const State& s) { return s.notifications.size(); });
}

}  // namespace tey
