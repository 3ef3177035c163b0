// A process's application IDs against the block list: the one rule the filter decides by and
// the companion command explains with.
#pragma once

#include <optional>

#include "blocklist/filter_block_list.h"
#include "common/time_source.h"
#include "ownership/process_identity.h"
#include "provider/verdict.h"

namespace tey {

struct IdentityJudgement {
  // ownProduct (the filter itself, or only the product's own IDs), systemService, blocked or
  // notBlocked.
  DecidedBy step = DecidedBy::notBlocked;
  const AppId* blockedBy = nullptr;  // points into the identity
  // The end of the block found: of blockedBy, else of the first listed ID (perhaps past).
  std::optional<WallTime> blockedUntil;
};

// Allocates nothing. Blocked when any ID is, so that relabelling one signal escapes nothing;
// bundle IDs keep the system locations of their platform, other IDs have none. With
// guardUserPrograms, a program its user could have written is blocked too while any block
// runs (by its executable's ID, until the last block's end).
IdentityJudgement judgeIdentity(const ProcessIdentity& identity, const ExpiryMap& expiry,
                                WallTime now, bool guardUserPrograms = false);

}  // namespace tey
