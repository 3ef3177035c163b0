// The usage ledger: per application ID, per user, per local day, the seconds in which any of
// the application's flows moved data, its bytes each way, its new connections and its refused
// ones. Everything is stamped in boot time, which no one sets: a wall clock set forward or
// back moves no usage from one day into another.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/time_source.h"

namespace tey {

// Time since the machine started, going on through suspend; never set.
using BootTime = std::chrono::nanoseconds;

// A local day, as days since 1970-01-01 in its person's time zone.
using LocalDay = std::int32_t;

struct UsageKey {
  std::string app;
  std::uint32_t uid = 0;
  LocalDay day = 0;
  // Spelled out: the Mac's standard library has no three-way comparison of strings.
  bool operator==(const UsageKey&) const = default;
  bool operator<(const UsageKey& other) const {
    return std::tie(app, uid, day) < std::tie(other.app, other.uid, other.day);
  }
};

struct UsageFigures {
  std::uint64_t seconds = 0;  // seconds in which any flow moved data
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t connections = 0;
  std::uint64_t refused = 0;
  UsageFigures& operator+=(const UsageFigures& other);
  bool operator==(const UsageFigures&) const = default;
};

using UsageBatch = std::map<UsageKey, UsageFigures>;

// How far a person's local time is ahead of UTC at a moment (their time zone's offset, summer
// time included). Thread-safe.
class LocalZones {
 public:
  virtual ~LocalZones() = default;
  virtual std::chrono::seconds offsetAt(std::uint32_t uid, std::chrono::sys_seconds at) const = 0;
};

// Every user in one fixed offset from UTC.
class FixedZone final : public LocalZones {
 public:
  explicit FixedZone(std::chrono::seconds offset) : offset_(offset) {}
  std::chrono::seconds offsetAt(std::uint32_t, std::chrono::sys_seconds) const override {
    return offset_;
  }

 private:
  std::chrono::seconds offset_;
};

// Boot time to a person's local day: the wall clock is read once, as an anchor, and every
// later moment is the anchor plus the boot time since. follow() takes a newer reading of the
// wall clock (one NTP corrected, say) only where it keeps each person in the day they are in
// now, so a day is never entered twice nor left early.
class DayClock {
 public:
  DayClock(BootTime bootAnchor, WallTime wallAnchor, std::shared_ptr<const LocalZones> zones);
  LocalDay dayOf(std::uint32_t uid, BootTime at) const;
  // The wall clock as it reads now (bootNow, wallNow), for the users named.
  void follow(BootTime bootNow, WallTime wallNow, const std::vector<std::uint32_t>& uids);
  // Days since 1970-01-01 at the moment, in the user's zone.
  LocalDay dayAtWall(std::uint32_t uid, WallTime wall) const;

 private:
  BootTime bootAnchor_;
  WallTime wallAnchor_;
  std::shared_ptr<const LocalZones> zones_;
};

enum class UsageEventKind {
  opened,   // a new connection of the application
  moved,    // data moved: bytesIn, bytesOut
  refused,  // a connection refused, the application being blocked
};

struct UsageEvent {
  UsageEventKind kind = UsageEventKind::moved;
  std::string app;
  std::uint32_t uid = 0;
  BootTime at{};
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t count = 1;  // opened, refused: how many
};

// Not thread-safe: one owner adds the events and takes the batches.
class UsageLedger {
 public:
  explicit UsageLedger(DayClock days) : days_(std::move(days)) {}

  void add(const UsageEvent& event);
  // What was counted since the last take; the ledger goes on remembering which seconds
  // counted, so a second that spans two batches counts once.
  UsageBatch take();
  const UsageBatch& pending() const { return pending_; }
  // A batch taken that could not be written, for the next take.
  void putBack(const UsageBatch& batch);
  DayClock& days() { return days_; }
  const DayClock& days() const { return days_; }
  // The users counted so far.
  std::vector<std::uint32_t> users() const;

 private:
  // The last 64 seconds in which an application moved data, for one user: bit i stands for
  // second last - i.
  struct Recent {
    std::int64_t last = 0;
    std::uint64_t counted = 0;
  };
  // True when the second had not counted yet.
  static bool countSecond(Recent& recent, std::int64_t second);

  DayClock days_;
  UsageBatch pending_;
  std::map<std::pair<std::string, std::uint32_t>, Recent> recent_;
};

// civil date of a local day ("2027-01-03").
std::string dayText(LocalDay day);

}  // namespace tey
