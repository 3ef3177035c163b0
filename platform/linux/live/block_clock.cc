#include "platform/linux/live/block_clock.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "blocklist/block_sections.h"
#include "blocklist/list_keys.h"
#include "common/plist_reader.h"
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

constexpr std::size_t kMaxStateBytes = 64 << 20;

// The copy of the last state saved, beside the state file: held-blocks.last-good.json.
std::string lastGoodCopyOf(const std::string& stateFile) {
  const std::string suffix = ".json";
  if (stateFile.size() > suffix.size() &&
      stateFile.compare(stateFile.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return stateFile.substr(0, stateFile.size() - suffix.size()) + ".last-good" + suffix;
  }
  return stateFile + ".last-good";
}

struct StateRead {
  std::optional<HeldBlocks> held;
  std::string problem;  // why it gives no state
  bool missing = false;
};

StateRead readState(const std::string& path, RealTime real, const std::string& bootId) {
  const auto file = readRegularFile(path, kMaxStateBytes);
  if (!file.bytes) {
    switch (file.error) {
      case FileReadError::missing:
        return {std::nullopt, "does not exist", true};
      case FileReadError::notRegular:
        return {std::nullopt, "is not a regular file"};
      case FileReadError::tooLarge:
        return {std::nullopt, "is larger than 64 MiB"};
      case FileReadError::unreadable:
        break;
    }
    return {std::nullopt, Failure{"cannot be read", file.errorNumber}.text()};
  }
  if (auto held = HeldBlocks::parse(*file.bytes, real, bootId)) return {std::move(held), ""};
  return {std::nullopt,
          file.bytes->empty() ? "is empty" : "does not hold a state the filter wrote"};
}

// The folder of the state file, made where missing: root's alone, as what it holds guards the
// blocks against the clock.
std::optional<Failure> makeFolderOf(const std::string& file) {
  const auto folder = std::filesystem::path(file).parent_path();
  if (folder.empty()) return std::nullopt;
  std::filesystem::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failure::fromErrno("cannot make the state folder " + made.string());
    }
  }
  return std::nullopt;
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
  if (!stateFile_) return;
  if (const auto failure = makeFolderOf(*stateFile_)) {
    log_.log(LogLevel::error, [&] {
      return failure->text() + "; a restart would count the blocks' time from the wall clock alone";
    });
  }
  // A damaged state file is said, and its last good copy stands in for it (and is written back
  // over it at the next save); only a first start has neither.
  auto read = readState(*stateFile_, real, bootId_);
  bool fromCopy = false;
  if (!read.held) {
    const auto copy = lastGoodCopyOf(*stateFile_);
    auto fallback = readState(copy, real, bootId_);
    if (!read.missing || fallback.held) {
      log_.log(read.missing ? LogLevel::defaultLevel : LogLevel::error, [&] {
        return "the state file " + *stateFile_ + " " + read.problem +
               (fallback.held ? "; its last good copy " + copy + " is used"
                              : "; its last good copy " + copy + " " + fallback.problem +
                                    " either: blocks are taken afresh, their time counted from "
                                    "the wall clock alone");
      });
    }
    fromCopy = fallback.held.has_value();
    read = std::move(fallback);
  }
  state_.with([&](State& state) {
    state.held = std::move(read.held).value_or(HeldBlocks{});
    state.unsaved = fromCopy;
  });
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
// user: whose blocks these are, nothing for everyone's.
void rewriteEnds(PlistDictionary& entries, const ExpiryMap& ends, const ExpiryMap& listed,
                 std::optional<std::uint32_t> user) {
  for (auto& [key, value] : entries.entries) {
    const auto* id = std::get_if<std::string>(&key);
    if (id == nullptr) continue;
    const std::string held = heldKey(user, *id);
    const auto end = ends.find(held);
    const auto was = listed.find(held);
    if (end != ends.end() && was != listed.end() && end->second != was->second) {
      value = PlistValue(end->second);
    }
  }
}

}  // namespace

void BlockClock::holdEnds(State& state, const FilterBlockList& list,
                          const std::optional<PlistDictionary>& vendor, WallTime wall,
                          RealTime real) {
  // Everyone's blocks are already keyed as held; only users' own need keys of their own.
  const ExpiryMap keyed = list.hasUserBlocks() ? everyBlockByKey(list) : ExpiryMap{};
  const ExpiryMap& listed = list.hasUserBlocks() ? keyed : *list.expiry();
  const std::uint64_t before = state.held.changes();
  // Only the ends held past the listed ones are kept: for every other block the list says it.
  auto ends = state.held.holdPastListed(listed, wall, real);
  // Kept with the blocks, so that a stand-in for a lost list keeps the locks too.
  state.held.lock(locksByHeldKey(vendor));
  if (state.held.changes() != before || ends != state.ends) state.unsaved = true;
  state.ends = std::move(ends);
}

namespace {

// The configuration with the ends held past the listed ones written in.
std::optional<PlistDictionary> withHeldEnds(std::optional<PlistDictionary> configuration,
                                            const ExpiryMap& ends) {
  if (!configuration || ends.empty()) return configuration;
  const auto listed = everyBlockByKey(FilterBlockList::fromVendorConfiguration(configuration));
  forEachBlockSection(*configuration,
                      [&](PlistDictionary& blocks, std::optional<std::uint32_t> user) {
                        rewriteEnds(blocks, ends, listed, user);
                      });
  return configuration;
}

}  // namespace

std::map<std::string, WallTime> BlockClock::heldUntil() {
  return state_.with([](State& state) {
    std::map<std::string, WallTime> held;
    // What a block was taken with is its listed end.
    for (const auto& [id, end] : state.ends) {
      const auto was = state.held.taken().find(id);
      if (was != state.held.taken().end() && end > was->second.end) {
        held[id] = wallTimeFromSeconds(end);
      }
    }
    return held;
  });
}

std::optional<PlistDictionary> BlockClock::takenBlocks() {
  const double wall = secondsSince1970(systemNow());
  const auto real = realTimeNow();
  return state_.with([&](State& state) -> std::optional<PlistDictionary> {
    // In order of their keys, so that the same blocks read as the same list; a block that has
    // run its course, on the wall clock and in real time, is nothing to stand in for.
    std::map<std::string, HeldBlocks::Taken> ordered;
    for (const auto& [key, taken] : state.held.taken()) {
      const double ran = std::chrono::duration<double>(real - taken.takenAt).count();
      if (taken.end > wall || taken.left > ran) ordered.emplace(key, taken);
    }
    if (ordered.empty()) return std::nullopt;
    PlistDictionary everyone;
    PlistDictionary everyonesLocks;
    std::map<std::uint32_t, std::pair<PlistDictionary, PlistDictionary>> users;
    for (const auto& [key, taken] : ordered) {
      const auto [user, id] = splitHeldKey(key);
      auto& blocks = user ? users[*user].first : everyone;
      blocks.entries.emplace_back(std::string(id), PlistValue(taken.end));
      if (taken.lockedUntil > wall) {
        auto& locks = user ? users[*user].second : everyonesLocks;
        locks.entries.emplace_back(std::string(id), PlistValue(taken.lockedUntil));
      }
    }
    PlistDictionary vendor;
    vendor.entries.emplace_back(std::string(kBlockedKey), PlistValue(std::move(everyone)));
    if (!everyonesLocks.entries.empty()) {
      vendor.entries.emplace_back(std::string(kLockedKey), PlistValue(std::move(everyonesLocks)));
    }
    if (!users.empty()) {
      PlistDictionary own;
      PlistDictionary ownLocks;
      for (auto& [uid, blocks] : users) {
        own.entries.emplace_back(std::to_string(uid), PlistValue(std::move(blocks.first)));
        if (!blocks.second.entries.empty()) {
          ownLocks.entries.emplace_back(std::to_string(uid), PlistValue(std::move(blocks.second)));
        }
      }
      vendor.entries.emplace_back(std::string(kBlockedForUsersKey), PlistValue(std::move(own)));
      if (!ownLocks.entries.empty()) {
        vendor.entries.emplace_back(std::string(kLockedForUsersKey),
                                    PlistValue(std::move(ownLocks)));
      }
    }
    return vendor;
  });
}

std::shared_ptr<const std::optional<PlistDictionary>> BlockClock::configuration() {
  return state_.with([](const State& state) { return state.vendor; });
}

BlockClock::Listed BlockClock::configurationWithList() {
  return state_.with([](const State& state) { return Listed{state.vendor, state.list}; });
}

void BlockClock::hold(std::optional<PlistDictionary> vendorConfiguration, const Apply& apply) {
  state_.with([&](State& state) {
    const auto wall = systemNow();
    const auto real = realTimeNow();
    auto list = FilterBlockList::fromVendorConfiguration(vendorConfiguration);
    holdEnds(state, list, vendorConfiguration, wall, real);
    if (state.ends.empty()) {
      // As almost always, nothing is held past its end: the configuration applied is the one
      // listed, kept once and shared with whoever applied it, and so is the list read from it.
      const auto applied = apply(FilterConfiguration{std::move(vendorConfiguration), list});
      state.vendor = applied ? std::shared_ptr<const std::optional<PlistDictionary>>(
                                   applied, &applied->vendorConfiguration)
                             : std::make_shared<const std::optional<PlistDictionary>>();
    } else {
      auto listed =
          std::make_shared<const std::optional<PlistDictionary>>(std::move(vendorConfiguration));
      apply(FilterConfiguration{withHeldEnds(*listed, state.ends), std::nullopt});
      state.vendor = std::move(listed);
    }
    state.list = std::move(list);
    anchor(wall, real);
  });
  save(false);
}

bool BlockClock::holdAgain(const Apply& apply) {
  const bool changed = state_.with([&](State& state) {
    const auto before = state.ends;
    const auto wall = systemNow();
    const auto real = realTimeNow();
    // The configuration as listed stays as it is; only what is applied changes.
    holdEnds(state, state.list, *state.vendor, wall, real);
    const bool differs = state.ends != before;
    if (differs && state.ends.empty()) {
      apply(FilterConfiguration{*state.vendor, state.list});
    } else if (differs) {
      apply(FilterConfiguration{withHeldEnds(*state.vendor, state.ends), std::nullopt});
    }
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
    const std::string text = state.held.save(realTimeNow(), bootId_);
    // The copy is what a damaged state file falls back to; both are written by rename.
    auto saved = replaceFile(*stateFile_, text, 0600);
    if (saved) saved = replaceFile(lastGoodCopyOf(*stateFile_), text, 0600);
    if (!saved && !state.saveFailed) {
      log_.log(LogLevel::error, [&] {
        return saved.failure().text() +
               "; a restart would count the blocks' time from the wall clock alone";
      });
    }
    state.saveFailed = !saved.ok();
    state.unsaved = !saved.ok();
  });
}

}  // namespace tey
