// The companion's limits on what one request may make of the block list.
#pragma once

#include <cstddef>

namespace tey {

// At most this many applications in one user's own blocks: a user's entries count against that
// user alone, and must not swell the list everyone's decisions read.
inline constexpr std::size_t kMaxBlocksOfAUser = 500;

}  // namespace tey
