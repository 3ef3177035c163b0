// What keeps a block from ending early when someone sets the wall clock forward: for each block,
// the real time at which the filter took it (a clock no one can set, which counts suspend) and
// how much of it was left then. A block then ends only when the wall clock has passed its end
// and the real time since it was taken covers what was left. Setting the clock back only makes
// blocks stricter, as the wall clock alone does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blocklist/filter_block_list.h"
#include "common/time_source.h"

namespace tey {

// Nanoseconds of real time since the machine booted (CLOCK_BOOTTIME on Linux).
using RealTime = std::chrono::nanoseconds;

// The key a block is held under: everyone's by its ID, a user's own by "<uid>\x1f<ID>", which no
// ID of everyone's can be.
std::string heldKey(std::optional<std::uint32_t> user, std::string_view id);
// The user and ID a heldKey names.
std::pair<std::optional<std::uint32_t>, std::string_view> splitHeldKey(std::string_view key);
// Every block of the list, everyone's and each user's, under its heldKey.
ExpiryMap everyBlockByKey(const FilterBlockList& list);

// Not thread-safe: one owner holds it.
class HeldBlocks {
 public:
  struct Taken {
    double end = 0;          // the listed end, in seconds since 1970
    RealTime takenAt{};      // when the filter took it
    double left = 0;         // seconds of it left then
    double lockedUntil = 0;  // the end of its lock, in seconds since 1970; 0: not locked
  };

  // The ends to judge by at wall time wallNow and real time realNow: each listed end, or a later
  // one while the real time since the block was taken falls short of what was left of it (by
  // more than a second, so that the two clocks' ordinary drift changes nothing). A block new to
  // it, or whose end changed, is taken now; one no longer listed is forgotten.
  ExpiryMap hold(const ExpiryMap& listed, WallTime wallNow, RealTime realNow);

  // Records the locks of the blocks it holds (by heldKey, the end of each lock), so that what
  // stands in for a lost list keeps them too; a lock of a block it does not hold is nothing.
  void lock(const ExpiryMap& locks);

  // For each block held past its listed end: how long past (what a forward step added).
  std::optional<double> heldPast(std::string_view id, WallTime wallNow, RealTime realNow) const;

  // The state as text, to carry over a restart. bootId names this boot: within the same boot
  // the real clock goes on, after a reboot each block counts what it had run by the last save.
  std::string save(RealTime realNow, std::string_view bootId) const;
  // Nothing usable in text gives an empty state: blocks are then taken afresh.
  static HeldBlocks load(std::string_view text, RealTime realNow, std::string_view bootId);
  // The same, or nothing when text is not a state at all (not JSON, or without its blocks):
  // a file that was damaged, to be said and replaced by a good copy.
  static std::optional<HeldBlocks> parse(std::string_view text, RealTime realNow,
                                         std::string_view bootId);

  const std::unordered_map<std::string, Taken>& taken() const { return taken_; }
  // Counts the blocks taken and forgotten: what is worth saving changed when this did.
  std::uint64_t changes() const { return changes_; }

 private:
  std::unordered_map<std::string, Taken> taken_;
  std::vector<std::string> locked_;  // the keys lock() last gave a lock (some may have gone)
  std::uint64_t changes_ = 0;
};

}  // namespace tey
