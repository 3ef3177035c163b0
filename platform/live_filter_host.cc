#include "platform/live_filter_host.h"

namespace tey {

LiveFilterHost::LiveFilterHost(int queue, bool explain,
                               std::function<void(const LiveDecision&)> report, LogChannel& hostLog)
    : queueNumber_(queue), explain_(explain), report_(std::move(report)), hostLog_(hostLog) {}

LiveFilterHost::~LiveFilterHost() { shutdown(); }

std::shared_ptr<const FilterConfiguration> LiveFilterHost::filterConfiguration() const {
  return configuration_.filterConfiguration();
}

std::unique_ptr<Observation> LiveFilterHost::observeFilterConfiguration(
    std::function<void()> handler) {
  return configuration_.observeFilterConfiguration(std::move(handler));
}

NotificationToken LiveFilterHost::addConfigurationChangeObserver(std::function<void()> handler) {
  return configuration_.addConfigurationChangeObserver(std::move(handler));
}

void LiveFilterHost::removeObserver(NotificationToken token) {
  configuration_.removeObserver(token);
}

void LiveFilterHost::changeConfiguration(std::optional<PlistDictionary> vendorConfiguration) {
  configuration_.changeConfiguration(std::move(vendorConfiguration));
}

void LiveFilterHost::setFilterConfiguration(std::optional<PlistDictionary> vendorConfiguration) {
  configuration_.setFilterConfiguration(std::move(vendorConfiguration));
}

void LiveFilterHost::attach(std::shared_ptr<FilterDataProvider> provider) {
  provider_ = std::move(provider);
}

void LiveFilterHost::applySettings(const FilterSettings&,
                                   std::function<void(std::optional<HostError>)> completion) {
  const auto failed = [&](const std::string& problem) {
    firewall_.reset();
    queue_.reset();
    completion(HostError{"cannot filter through netfilter queue " + std::to_string(queueNumber_) +
                         ": " + problem});
  };
  if (!provider_) return failed("no provider is attached");
  std::string problem;
  queue_ =
      std::make_unique<NfqueueFlowSource>(queueNumber_, provider_, explain_, report_, hostLog_);
  if (!queue_->open(problem)) return failed(problem);
  auto firewall = std::make_unique<LiveFirewall>(queueNumber_);
  if (!firewall->install(problem)) return failed(problem);
  firewall_ = std::move(firewall);
  completion(std::nullopt);
}

int LiveFilterHost::fd() const { return queue_ ? queue_->fd() : -1; }

void LiveFilterHost::handleReadable() {
  if (queue_) queue_->handleReadable();
}

void LiveFilterHost::tick() {
  if (queue_) queue_->tick();
}

void LiveFilterHost::shutdown() {
  firewall_.reset();  // rules first: traffic must not queue to a socket about to close
  queue_.reset();
  provider_.reset();
}

}  // namespace tey
