// The filter's side of the ledger: each deciding thread appends to a tally of its own, with no
// lock, and hands the tally over once a second to an inbox that the ledger's thread empties.
// The only lock is the inbox's, taken once a second per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "usage/flow_usage.h"
#include "usage/usage_ledger.h"

namespace tey {

// A connection whose bytes the kernel counts on its socket.
struct CountedSocket {
  std::string app;
  std::uint32_t uid = 0;
  std::uint64_t cookie = 0;
  BootTime at{};
};

struct TallyBatch {
  std::vector<UsageEvent> events;
  std::vector<CountedSocket> sockets;
};

// Thread-safe.
class UsageInbox {
 public:
  void put(TallyBatch&& batch);
  TallyBatch takeAll();

 private:
  Guarded<TallyBatch> batch_;
};

// Not thread-safe: one deciding thread owns it. bootNow: the boot time now.
class UsageTally final : public FlowUsage {
 public:
  using BootNow = BootTime (*)();
  UsageTally(std::shared_ptr<UsageInbox> inbox, BootNow bootNow)
      : inbox_(std::move(inbox)), bootNow_(bootNow) {}
  ~UsageTally() override { second(); }

  void opened(const std::string& app, std::uint32_t uid, std::uint64_t socketCookie) override;
  void refused(const std::string& app, std::uint32_t uid, std::uint64_t count = 1) override;
  void second() override;

 private:
  void count(UsageEventKind kind, const std::string& app, std::uint32_t uid, std::uint64_t count);

  std::shared_ptr<UsageInbox> inbox_;
  BootNow bootNow_;
  TallyBatch batch_;
};

}  // namespace tey
