/*
 * Moves usage from the deciding threads into the ledger and on to the store. Tallies put events
 * and new sockets in the shared inbox; the service's thread takes them, adds the bytes each socket
 * moved, and from time to time writes the ledger's pending batch. The ledger and store sit
 * together behind state_, so queries from other threads see both at one moment. counted_, counts_,
 * prunedFor_ and lastSaid_ have no lock: start uses what it needs of them before the thread
 * exists, and the thread alone afterwards.
 */
#include "platform/linux/usage/usage_service.h"

#include <time.h>

#include "platform/linux/usage/socket_counts.h"

namespace tey {

std::chrono::seconds SystemLocalZone::offsetAt(std::uint32_t, std::chrono::sys_seconds at) const {
  const time_t t = static_cast<time_t>(at.time_since_epoch().count());
  tm local{};
  // A time that cannot be converted is taken as UTC. Otherwise tm_gmtoff is seconds east of UTC,
  // summer time included: 7200 for UTC+2.
  if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

// This clock also runs while the machine sleeps and does not jump when the wall clock is set.
BootTime bootTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

namespace {

WallTime wallNow() { return RealTimeSource().now(); }

}  // namespace

// options_ is declared before state_, so it is already filled when the day clock takes its zones.
UsageService::UsageService(UsageServiceOptions options)
    : options_(std::move(options)),
      state_(State{UsageLedger(DayClock(bootTimeNow(), wallNow(), options_.zones)), nullptr}),
      counts_(std::make_unique<SocketCounts>()) {}

std::unique_ptr<UsageService> UsageService::start(UsageServiceOptions options) {
  std::unique_ptr<UsageService> service(new UsageService(std::move(options)));
  const auto& say = service->options_.say;
  // An empty path gives a null store without a failure, so memory-only counting is not reported as
  // a problem.
  auto opened = service->options_.path.empty()
                    ? std::variant<std::unique_ptr<UsageStore>, Failure>(nullptr)
                    : UsageStore::open(service->options_.path, say);
  if (auto* failure = std::get_if<Failure>(&opened)) {
    if (say) say("usage: " + failure->text() + "; usage is counted in memory until the stop");
  } else {
    service->state_.with([&](State& state) { state.store = std::move(std::get<0>(opened)); });
  }
  if (const auto failure = service->counts_->failure(); failure && say) {
    say("usage: " + failure->text() + "; network time and bytes are not counted");
  }
  // Must come before the thread starts, as write uses prunedFor_ and lastSaid_ without a lock.
  service->write();  // the old days forgotten at once
  service->thread_ = std::thread([raw = service.get()] { raw->run(); });
  return service;
}

UsageService::~UsageService() { stop(); }

void UsageService::stop() {
  {
    std::lock_guard lock(wakeMutex_);
    // A later call, such as the destructor's after an explicit stop, finds the thread joined and
    // returns.
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<FlowUsage> UsageService::tallyForThread() {
  return std::make_unique<UsageTally>(inbox_, &bootTimeNow);
}

void UsageService::run() {
  auto nextWrite = std::chrono::steady_clock::now() + options_.writeEvery;
  std::unique_lock lock(wakeMutex_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.sampleEvery, [&] { return stopping_; });
    // Released while working, so stop can set the flag without waiting for a sample or a write to
    // the disk.
    lock.unlock();
    sample();
    if (std::chrono::steady_clock::now() >= nextWrite) {
      write();
      nextWrite = std::chrono::steady_clock::now() + options_.writeEvery;
    }
    lock.lock();
  }
  lock.unlock();
  // The tallies' last seconds were handed over as their threads stopped.
  sample();
  write();
}

void UsageService::sample() {
  auto batch = inbox_->takeAll();
  for (auto& socket : batch.sockets) {
    // try_emplace leaves a known cookie as it is. Replacing it would set last back to zero and
    // count the socket's earlier bytes a second time.
    counted_.try_emplace(socket.cookie, Counted{std::move(socket.app), socket.uid, {}});
  }
  std::vector<UsageEvent> moved;
  if (!counted_.empty()) {
    const auto counts = counts_->read();
    const auto now = bootTimeNow();
    for (auto it = counted_.begin(); it != counted_.end();) {
      const auto found = counts.find(it->first);
      if (found == counts.end()) {
        // SocketCounts repeats a closing for two more reads, so the last bytes have been counted
        // by the time the cookie is missing.
        it = counted_.erase(it);  // closed
        continue;
      }
      auto& counted = it->second;
      // The subtraction stops at zero: from 1000 to 1500 gives 500, while from 1000 to 800 gives 0
      // instead of wrapping to a huge number. A new socket starts with last at 0, so its first
      // reading counts in full.
      const auto in = found->second.in - std::min(found->second.in, counted.last.in);
      const auto out = found->second.out - std::min(found->second.out, counted.last.out);
      counted.last = found->second;
      // The bytes moved since the last reading, in the second just ended.
      if (in != 0 || out != 0) {
        moved.push_back({UsageEventKind::moved, counted.app, counted.uid,
                         now - std::chrono::milliseconds(1), in, out});
      }
      ++it;
    }
  }
  // Returns before taking the lock when there is nothing to add.
  if (batch.events.empty() && moved.empty()) return;
  state_.with([&](State& state) {
    for (const auto& event : batch.events) state.ledger.add(event);
    for (const auto& event : moved) state.ledger.add(event);
  });
}

void UsageService::write() {
  std::optional<Failure> failed;
  state_.with([&](State& state) {
    state.ledger.days().follow(bootTimeNow(), wallNow(), state.ledger.users());
    if (!state.store) return;
    const auto today = state.ledger.days().dayOf(0, bootTimeNow());
    // Old days are removed once for each new day, not at each write. With today as day 100 and 90
    // days kept, forgetBefore(11) leaves days 11 to 100.
    if (today != prunedFor_) {
      const auto forgotten = state.store->forgetBefore(today - options_.retentionDays + 1);
      if (auto* failure = std::get_if<Failure>(&forgotten)) failed = *failure;
      prunedFor_ = today;
    }
    // take and putBack happen under one hold of state_, so a query never finds the batch in
    // neither place.
    auto batch = state.ledger.take();
    if (auto failure = state.store->add(batch)) {
      failed = failure;
      state.ledger.putBack(batch);  // for the next write, rather than lost
    }
  });
  // Said once for as long as it lasts.
  const std::string text = failed ? failed->text() : "";
  if (failed && text != lastSaid_ && options_.say) options_.say("usage: " + text);
  lastSaid_ = text;
}

std::variant<std::vector<UsageRow>, Failure> UsageService::rows(const UsageQuery& query) {
  return state_.with([&](State& state) -> std::variant<std::vector<UsageRow>, Failure> {
    std::vector<UsageRow> rows;
    if (state.store) {
      auto stored = state.store->rows(query);
      if (auto* failure = std::get_if<Failure>(&stored)) return *failure;
      rows = std::move(std::get<0>(stored));
    }
    // Stored and pending figures are read under the same lock; otherwise a write in between could
    // make a batch count twice or not at all.
    mergeUsageRows(rows, usageRows(state.ledger.pending(), query));
    return rows;
  });
}

LocalDay UsageService::today(std::uint32_t uid) const {
  return state_.with(
      [&](const State& state) { return state.ledger.days().dayOf(uid, bootTimeNow()); });
}

}  // namespace tey
