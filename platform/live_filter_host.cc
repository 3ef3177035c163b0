#include "platform/live_filter_host.h"

#include <algorithm>

namespace tey {

LiveFilterHost::LiveFilterHost(int queue, bool explain,
                               std::function<void(const LiveDecision&)> report, LogChannel& hostLog)
    : queueNumber_(queue),
      queue_(std::make_unique<NfqueueFlowSource>(queue, explain, std::move(report), hostLog)) {}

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

std::optional<Failure> LiveFilterHost::claimQueue() {
  if (!queue_) return Failure{"the filter has stopped", 0};
  if (claimed_) return std::nullopt;
  auto failure = queue_->open();
  claimed_ = !failure;
  return failure;
}

void LiveFilterHost::attach(std::shared_ptr<FilterDataProvider> provider) {
  if (queue_) queue_->attach(std::move(provider));
}

void LiveFilterHost::applySettings(const FilterSettings&,
                                   std::function<void(std::optional<HostError>)> completion) {
  const auto failed = [&](const std::string& problem) {
    firewall_.reset();
    completion(HostError{"cannot filter through netfilter queue " + std::to_string(queueNumber_) +
                         ": " + problem});
  };
  if (const auto failure = claimQueue()) return failed(failure->text());
  std::string problem;
  auto firewall = std::make_unique<LiveFirewall>(queueNumber_);
  if (!firewall->install(problem)) return failed(problem);
  firewall_ = std::move(firewall);
  completion(std::nullopt);
}

int LiveFilterHost::queueFd() const { return filtering() ? queue_->fd() : -1; }

int LiveFilterHost::closedFd() const { return filtering() ? queue_->closedFd() : -1; }

void LiveFilterHost::handleReadable() {
  if (filtering()) queue_->handleReadable();
}

void LiveFilterHost::handleClosed() {
  if (filtering()) queue_->handleClosed();
}

int LiveFilterHost::msUntilTick() const {
  if (!filtering()) return -1;
  auto next = lastSecond_ + std::chrono::seconds(1);
  if (const auto look = queue_->nextLook()) next = std::min(next, *look);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      next - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 1000));
}

void LiveFilterHost::tick() {
  if (!filtering()) return;
  queue_->lookAgain();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastSecond_ < std::chrono::seconds(1)) return;
  lastSecond_ = now;
  // The counter first, then what reached the queue until now: everything the counter saw is
  // then either received or lost.
  const auto sent = firewall_->queuedPackets();
  queue_->handleReadable();
  queue_->tick(sent);
}

void LiveFilterHost::shutdown() {
  firewall_.reset();  // rules first: traffic must not queue to a socket about to close
  queue_.reset();
}

}  // namespace tey
