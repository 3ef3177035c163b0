/*
 * Turns events stamped in boot time into figures per application, user and local day. The day
 * comes from the day clock's two anchors plus the user's zone offset, and the figures gather in
 * pending_ until take() moves them out. Seconds of use need more than a sum: recent_ holds a
 * 64-second bitmap per application and user that outlives take(). A batch returned through
 * putBack() is added to whatever was counted meanwhile.
 */
#include "usage/usage_ledger.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

namespace tey {

UsageFigures& UsageFigures::operator+=(const UsageFigures& other) {
  seconds += other.seconds;
  bytesIn += other.bytesIn;
  bytesOut += other.bytesOut;
  connections += other.connections;
  refused += other.refused;
  return *this;
}

namespace {

// Floors rather than truncates, so a local time before 1970 falls in the earlier day: -1 s is day
// -1, where plain division would give 0.
LocalDay floorDay(std::chrono::seconds local) {
  return static_cast<LocalDay>(
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(local))
          .time_since_epoch()
          .count());
}

}  // namespace

DayClock::DayClock(BootTime bootAnchor, WallTime wallAnchor,
                   std::shared_ptr<const LocalZones> zones)
    : bootAnchor_(bootAnchor), wallAnchor_(wallAnchor), zones_(std::move(zones)) {}

LocalDay DayClock::dayAtWall(std::uint32_t uid, WallTime wall) const {
  const auto utc = std::chrono::floor<std::chrono::seconds>(wall);
  const auto at = std::chrono::sys_seconds(utc.time_since_epoch());
  return floorDay(at.time_since_epoch() + zones_->offsetAt(uid, at));
}

LocalDay DayClock::dayOf(std::uint32_t uid, BootTime at) const {
  return dayAtWall(uid, wallAnchor_ + std::chrono::duration_cast<WallDuration>(at - bootAnchor_));
}

// The new anchors are tried on a copy first. One user whose day would change is enough to keep the
// old pair for everyone, as the anchors are shared. Both are replaced together, since dayOf() adds
// a boot time difference to the matching wall reading.
void DayClock::follow(BootTime bootNow, WallTime wallNow, const std::vector<std::uint32_t>& uids) {
  const DayClock fresh(bootNow, wallNow, zones_);
  for (const auto uid : uids) {
    if (fresh.dayOf(uid, bootNow) != dayOf(uid, bootNow)) return;
  }
  bootAnchor_ = bootNow;
  wallAnchor_ = wallNow;
}

// Seconds 20, 22, 20, 21 in turn: 20 sets bit 0; 22 shifts the map by 2, giving binary 101; the
// second 20 finds bit 2 set and is not counted; 21 sets bit 1 and is, three in all.
bool UsageLedger::countSecond(Recent& recent, std::int64_t second) {
  if (recent.counted == 0 || second > recent.last) {
    const auto gap = recent.counted == 0 ? 64 : second - recent.last;
    // Shifting a 64-bit value by 64 or more is undefined, so a gap that long empties the map
    // instead.
    recent.counted = gap >= 64 ? 0 : recent.counted << gap;
    recent.counted |= 1;
    recent.last = second;
    return true;
  }
  const auto back = recent.last - second;
  // Older than the window: reported that late, it is taken as a second of its own.
  if (back >= 64) return true;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if (recent.counted & bit) return false;
  recent.counted |= bit;
  return true;
}

void UsageLedger::add(const UsageEvent& event) {
  if (event.app.empty()) return;
  // Returns before the lookup below, which would create an all-zero entry.
  if (event.kind == UsageEventKind::moved && event.bytesIn == 0 && event.bytesOut == 0) return;
  const LocalDay day = days_.dayOf(event.uid, event.at);
  auto& figures = pending_[{event.app, event.uid, day}];
  switch (event.kind) {
    case UsageEventKind::opened:
      figures.connections += event.count;
      break;
    case UsageEventKind::refused:
      figures.refused += event.count;
      break;
    case UsageEventKind::moved: {
      figures.bytesIn += event.bytesIn;
      figures.bytesOut += event.bytesOut;
      const auto second = std::chrono::floor<std::chrono::seconds>(event.at).count();
      if (countSecond(recent_[{event.app, event.uid}], second)) ++figures.seconds;
      break;
    }
  }
}

UsageBatch UsageLedger::take() {
  // Applications idle for a minute have nothing left to tell apart.
  const auto newest = std::max_element(recent_.begin(), recent_.end(), [](auto& a, auto& b) {
    return a.second.last < b.second.last;
  });
  if (newest != recent_.end()) {
    const auto last = newest->second.last;
    std::erase_if(recent_, [&](const auto& entry) { return last - entry.second.last >= 64; });
  }
  return std::exchange(pending_, {});
}

void UsageLedger::putBack(const UsageBatch& batch) {
  for (const auto& [key, figures] : batch) pending_[key] += figures;
}

std::vector<std::uint32_t> UsageLedger::users() const {
  std::set<std::uint32_t> seen;
  for (const auto& [key, figures] : pending_) seen.insert(key.uid);
  for (const auto& [key, recent] : recent_) seen.insert(key.second);
  return {seen.begin(), seen.end()};
}

std::string dayText(LocalDay day) {
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(day))};
  char text[16];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace tey
