// The keys of the block list as the list file and the vendor configuration hold them, spelled
// here alone: every reader and writer of the list uses these.
#pragma once

#include <string_view>

namespace tey {

// Everyone's blocks: ID -> the end of its block, in seconds since 1970.
inline constexpr std::string_view kBlockedKey = "blocked";
// Each user's own blocks: uid (as decimal text) -> ID -> end.
inline constexpr std::string_view kBlockedForUsersKey = "blockedForUsers";
// Beside "blocked", which older filters read alone and keep as it is: ID -> the moment until
// which its block cannot be ended early.
inline constexpr std::string_view kLockedKey = "locked";
// The locks of each user's own blocks: uid (as decimal text) -> ID -> end of the lock.
inline constexpr std::string_view kLockedForUsersKey = "lockedForUsers";
// An administrator's policy: true (or 1) keeps programs their user could have written off the
// network while any block runs.
inline constexpr std::string_view kBlockUserWritableProgramsKey = "blockUserWritablePrograms";

}  // namespace tey
