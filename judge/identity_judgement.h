// A process's application IDs against the block list: the one rule the filter decides by and
// the companion command explains with.
#pragma once

#include <cstdint>
#include <optional>

#include "blocklist/filter_block_list.h"
#include "common/time_source.h"
#include "judge/judgement.h"
#include "ownership/process_identity.h"

namespace tey {

struct IdentityJudgement {
  // ownProduct (the filter itself, or only the product's own IDs), systemService, blocked or
  // notBlocked.
  DecidedBy step = DecidedBy::notBlocked;
  const AppId* blockedBy = nullptr;  // points into the identity
  // The end of the block found: of blockedBy, else of the first listed ID (perhaps past).
  std::optional<WallTime> blockedUntil;
  // Whose block it is: the process's user's own, or nothing for everyone's.
  std::optional<std::uint32_t> blockedFor;
};

// Allocates nothing. Blocked when any ID is, so that relabelling one signal escapes nothing;
// bundle IDs keep the system locations of their platform, other IDs have none. With
// guardUserPrograms, a program its user could have written is blocked too while any block
// runs (by its executable's ID, until the last block's end).
// own: the blocks of the process's user alone (none for root's processes and system services),
// judged beside everyone's; where both block an ID, the later end counts.
IdentityJudgement judgeIdentity(const ProcessIdentity& identity, const ExpiryMap& expiry,
                                const ExpiryMap* own, WallTime now, bool guardUserPrograms = false);
// The same against a whole list: the user's own blocks are those of the identity's uid.
IdentityJudgement judgeIdentity(const ProcessIdentity& identity, const FilterBlockList& list,
                                WallTime now);

}  // namespace tey
