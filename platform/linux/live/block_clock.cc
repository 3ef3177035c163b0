#include "platform/linux/live/block_clock.h"

#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/linux/config_file.h"

namespace tey {
namespace {

std::int64_t nanoseconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

WallTime systemNow() {
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

RealTime realTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

BlockClock::BlockClock(std::optional<std::string> stateFile, LogChannel& log)
    : stateFile_(std::move(stateFile)), bootId_(bootId()), log_(log) {
  const auto wall = systemNow();
  const auto real = realTimeNow();
  anchor(wall, real);
  if (stateFile_) {
    state_.with(
        [&](State& state) { state.held = HeldBlocks::load(fileText(*stateFile_), real, bootId_); });
  }
}

void BlockClock::anchor(WallTime wall, RealTime real) {
  offset_.store(nanoseconds(wall) - real.count(), std::memory_order_relaxed);
}

WallTime BlockClock::now() const {
  const auto wall = systemNow();
  const std::int64_t held = realTimeNow().count() + offset_.load(std::memory_order_relaxed);
  if (nanoseconds(wall) <= held) return wall;
  return WallTime(std::chrono::duration<double>(static_cast<double>(held) * 1e-9));
}

bool BlockClock::stepped() const {
  const std::int64_t offset = nanoseconds(systemNow()) - realTimeNow().count();
  const std::int64_t drift = offset - offset_.load(std::memory_order_relaxed);
  return drift > 1'000'000'000 || drift < -1'000'000'000;
}

namespace {

// Rewrites the ends of one block list dictionary (every entry: the reader takes the last of a
// repeated key, and rewriting all keeps it so) where the held end differs from the listed one.
void rewriteEnds(PlistDictionary& entries, const ExpiryMap& ends, const ExpiryMap& listed,
                 const std::function<std::string(const std::string&)>& keyOf) {
  for (auto& [key, value] : entries.entries) {
    const auto* id = std::get_if<std::string>(&key);
    if (id == nullptr) continue;
    const std::string held = keyOf(*id);
    const auto end = ends.find(held);
    const auto was = listed.find(held);
    if (end != ends.end() && was != listed.end() && end->second != was->second) {
      value = PlistValue(end->second);
    }
  }
}

}  // namespace

std::optional<PlistDictionary> BlockClock::heldConfiguration(State& state, WallTime wall,
                                                             RealTime real) {
  const auto listed = everyBlockByKey(FilterBlockList::fromVendorConfiguration(state.vendor));
  const std::size_t before = state.held.taken().size();
  auto ends = state.held.hold(listed, wall, real);
  if (state.held.taken().size() != before || ends != state.ends) state.unsaved = true;
  auto configuration = state.vendor;
  if (configuration) {
    for (auto& [name, section] : configuration->entries) {
      const auto* text = std::get_if<std::string>(&name);
      auto* entries = std::get_if<PlistDictionary>(&section.value);
      if (text == nullptr || entries == nullptr) continue;
      if (*text == "blocked") {
        rewriteEnds(*entries, ends, listed, [](const std::string& id) { return id; });
      } else if (*text == "blockedForUsers") {
        for (auto& [user, own] : entries->entries) {
          const auto* uidText = std::get_if<std::string>(&user);
          auto* blocks = std::get_if<PlistDictionary>(&own.value);
          const auto uid = uidText ? userOfKey(*uidText) : std::nullopt;
          if (!uid || blocks == nullptr) continue;
          rewriteEnds(*blocks, ends, listed,
                      [uid = *uid](const std::string& id) { return heldKey(uid, id); });
        }
      }
    }
  }
  state.ends = std::move(ends);
  return configuration;
}

std::map<std::string, WallTime> BlockClock::heldUntil() {
  return state_.with([](State& state) {
    std::map<std::string, WallTime> held;
    const auto listed = everyBlockByKey(FilterBlockList::fromVendorConfiguration(state.vendor));
    for (const auto& [id, end] : state.ends) {
      const auto was = listed.find(id);
      if (was != listed.end() && end > was->second) held[id] = wallTimeFromSeconds(end);
    }
    return held;
  });
}

void BlockClock::hold(std::optional<PlistDictionary> vendorConfiguration,
                      const std::function<void(std::optional<PlistDictionary>)>& apply) {
  state_.with([&](State& state) {
    state.vendor = std::move(vendorConfiguration);
    const auto wall = systemNow();
    const auto real = realTimeNow();
    apply(heldConfiguration(state, wall, real));
    anchor(wall, real);
  });
  save(false);
}

bool BlockClock::holdAgain(const std::function<void(std::optional<PlistDictionary>)>& apply) {
  const bool changed = state_.with([&](State& state) {
    const auto before = state.ends;
    const auto wall = systemNow();
    const auto real = realTimeNow();
    auto configuration = heldConfiguration(state, wall, real);
    const bool differs = state.ends != before;
    if (differs) apply(std::move(configuration));
    anchor(wall, real);
    return differs;
  });
  if (changed) {
    log_.log(LogLevel::defaultLevel, [] {
      return std::string("the wall clock was set: blocks keep the real time that was left of them");
    });
  }
  save(false);
  return changed;
}

void BlockClock::save(bool ranToo) {
  if (!stateFile_) return;
  state_.with([&](State& state) {
    if (!state.unsaved && !ranToo) return;
    if (state.held.taken().empty() && !state.unsaved) return;
    const auto failure = replaceFile(*stateFile_, state.held.save(realTimeNow(), bootId_), 0600);
    if (failure && !state.saveFailed) {
      log_.log(LogLevel::error, [&] {
        return failure->text() +
               "; a restart would count the blocks' time from the wall clock alone";
      });
    }
    state.saveFailed = failure.has_value();
    state.unsaved = failure.has_value();
  });
}

}  // namespace tey
