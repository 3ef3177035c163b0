#include "platform/live_filter_host.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tey {

namespace {

// A timer that never fires but is cancelled whenever the wall clock is set, which a read then
// reports as ECANCELED. Armed again after each report.
bool armClockWatch(int fd) {
  itimerspec far{};
  far.it_value.tv_sec = 8'000'000'000;  // the year 2223: within what the kernel's timers hold
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

}  // namespace

LiveFilterHost::LiveFilterHost(int queue, bool explain,
                               std::function<void(const LiveDecision&)> report, LogChannel& hostLog)
    : queueNumber_(queue),
      queue_(std::make_unique<NfqueueFlowSource>(queue, explain, std::move(report), hostLog)) {
  changed_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  clock_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (clock_ >= 0 && !armClockWatch(clock_)) {
    ::close(clock_);
    clock_ = -1;
  }
}

LiveFilterHost::~LiveFilterHost() {
  shutdown();
  if (changed_ >= 0) ::close(changed_);
  if (clock_ >= 0) ::close(clock_);
}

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
  // The handlers reload the block list on this thread, before the call returns; then the
  // queue's thread is told to decide the open connections again.
  configuration_.changeConfiguration(std::move(vendorConfiguration));
  const std::uint64_t one = 1;
  while (::write(changed_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void LiveFilterHost::handleMaybeBlocked() {
  std::uint64_t count = 0;
  while (::read(changed_, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
  if (::read(clock_, &count, sizeof(count)) < 0 && errno == ECANCELED) armClockWatch(clock_);
  if (filtering()) queue_->redecideWatched();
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
