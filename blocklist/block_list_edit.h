// Changes to the block list inside a vendor configuration, as the companion command and the
// filter make them: a block only ever moves to a later end, and every other key stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/plist_value.h"
#include "common/time_source.h"

namespace tey {

// Whose block: one user's own (by uid), under "blockedForUsers" and "lockedForUsers" beside
// "blocked" and "locked"; nothing for everyone's.
using BlockFor = std::optional<std::uint32_t>;

// Why the configuration cannot be edited without losing something ("blocked" is not a
// dictionary, or has keys that are not text); nothing when it can.
std::optional<std::string> whyNotEditable(const PlistDictionary& vendor);

// A block's end as the file holds it: seconds since 1970, whole ones as an integer.
PlistValue blockEndValue(WallTime until);

enum class BlockOutcome { added, extended, kept };
// Blocks id until the given moment; an existing later end is kept. The file holds it as
// seconds since 1970, whole ones as an integer.
BlockOutcome blockUntil(PlistDictionary& vendor, const std::string& id, WallTime until,
                        BlockFor user = {});
// False when id was not blocked for that user (for everyone, without one). Callers ask
// lockedUntil first: this ends a locked block too.
bool unblock(PlistDictionary& vendor, std::string_view id, BlockFor user = {});
// Locks id's block until the given moment (a later lock is kept): until then it cannot be
// ended early. Kept under "locked", beside "blocked", which older readers leave as it is.
void lockUntil(PlistDictionary& vendor, const std::string& id, WallTime until, BlockFor user = {});
// The end of id's lock, when it is locked now.
std::optional<WallTime> lockedUntil(const PlistDictionary& vendor, std::string_view id,
                                    WallTime now, BlockFor user = {});
// How many applications the user's own blocks name.
std::size_t blocksOfUser(const PlistDictionary& vendor, std::uint32_t user);
// Removes the blocks and locks whose end is not after now, and unusable ones; how many
// blocks went. held: the ends a running filter holds later than the list says (by heldKey, a
// clock set forward); those blocks, and their locks, are still running and stay.
std::size_t pruneExpired(PlistDictionary& vendor, WallTime now,
                         const std::map<std::string, WallTime>& held = {});
// The configuration as a running filter enforces it: each block it holds past its listed end
// ends at the held end, and a lock of it moves on by as much, as the clock's step moved both.
PlistDictionary withHeldEnds(PlistDictionary vendor, const std::map<std::string, WallTime>& held);
// The blocked IDs with their ends, soonest end first: everyone's blocks.
std::vector<std::pair<std::string, WallTime>> blockedEntries(const PlistDictionary& vendor);

struct BlockEntry {
  std::string id;
  WallTime end;
  BlockFor user;
  bool operator==(const BlockEntry&) const = default;
};
// Everyone's blocks and every user's own, soonest end first.
std::vector<BlockEntry> everyBlockEntry(const PlistDictionary& vendor);

}  // namespace tey
