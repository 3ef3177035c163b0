// The ledger at work in the filter: the deciding threads' tallies emptied once a second, the
// bytes of their TCP connections read from the kernel's per-socket counts at the same time,
// and the day figures written to the store every ten seconds and at the stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "common/guarded.h"
#include "platform/linux/usage/socket_counts.h"
#include "platform/linux/usage/usage_store.h"
#include "usage/flow_usage.h"
#include "usage/usage_ledger.h"
#include "usage/usage_report.h"
#include "usage/usage_tally.h"

namespace tey {

// The machine's own time zone (/etc/localtime, or TZ), for every user.
class SystemLocalZone final : public LocalZones {
 public:
  std::chrono::seconds offsetAt(std::uint32_t uid, std::chrono::sys_seconds at) const override;
};

// CLOCK_BOOTTIME.
BootTime bootTimeNow();

struct UsageServiceOptions {
  std::string path;  // the database file; none: counted in memory alone
  int retentionDays = 90;
  std::chrono::milliseconds writeEvery{10'000};
  std::chrono::milliseconds sampleEvery{1'000};
  std::shared_ptr<const LocalZones> zones = std::make_shared<SystemLocalZone>();
  // Each thing a person should know (the store set aside, a failure to write), once.
  std::function<void(const std::string&)> say;
};

// Thread-safe.
class UsageService {
 public:
  // Starts counting; a store that cannot be had is said, and counting goes on in memory.
  static std::unique_ptr<UsageService> start(UsageServiceOptions options);
  ~UsageService();
  UsageService(const UsageService&) = delete;
  UsageService& operator=(const UsageService&) = delete;

  // One for each deciding thread.
  std::unique_ptr<FlowUsage> tallyForThread();
  // The figures of the query, those written and those not yet.
  std::variant<std::vector<UsageRow>, Failure> rows(const UsageQuery& query);
  // The user's local day now.
  LocalDay today(std::uint32_t uid) const;
  // The last second counted and everything written; idempotent.
  void stop();

 private:
  explicit UsageService(UsageServiceOptions options);
  void run();
  // The tallies and the sockets' counts into the ledger.
  void sample();
  void write();

  struct Counted {
    std::string app;
    std::uint32_t uid;
    SocketBytes last;
  };
  struct State {
    UsageLedger ledger;
    std::unique_ptr<UsageStore> store;
  };

  const UsageServiceOptions options_;
  const std::shared_ptr<UsageInbox> inbox_ = std::make_shared<UsageInbox>();
  Guarded<State> state_;
  // The sampling thread's: the connections whose sockets are counted, by cookie.
  std::unordered_map<std::uint64_t, Counted> counted_;
  std::unique_ptr<SocketCounts> counts_;
  LocalDay prunedFor_ = 0;
  std::string lastSaid_;  // the last failure to write told
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tey
