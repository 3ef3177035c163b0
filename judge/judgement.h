// What the judge answers: a verdict, the step that reached it, and for a drop when its block
// ends; what it found on the way, for telling a person why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"
#include "ownership/process_identity.h"

namespace tey {

// The step of the chain that reached the verdict.
enum class DecidedBy {
  notSocket,
  localDestination,
  noOwner,
  ownProduct,
  systemLocation,
  systemService,
  blocked,
  notBlocked
};

std::string_view decidedByName(DecidedBy step);

// allow: the flow goes and is not looked at again; watch: it goes, and each later window of its
// data is judged again; drop: it is cut. A window of data is never allowed, only watched on.
enum class Verdict { allow, drop, watch };

struct Judgement {
  Verdict verdict = Verdict::allow;
  DecidedBy decidedBy = DecidedBy::noOwner;
  // A drop's: when its block ends, and whose it is (the owner's user's own, by uid; nothing for
  // everyone's). Nothing for any other verdict.
  std::optional<WallTime> blockedUntil;
  std::optional<std::uint32_t> blockedFor;
  bool operator==(const Judgement&) const = default;
};

// What the chain found, for telling a user why; filled only when asked for.
struct Explanation {
  std::optional<std::string> host;
  std::optional<std::int32_t> pid;
  std::optional<std::string> path;
  std::optional<std::string> bundlePath;
  std::optional<std::string> bundleIdentifier;
  // The end of the block found, even one already past or one an exemption sets aside.
  std::optional<WallTime> blockedUntil;
  // Whose block: the owner's user's own (by uid), or nothing for everyone's.
  std::optional<std::uint32_t> blockedFor;
  // Every application ID of the owner, where a platform gives several.
  std::vector<AppId> ids;
};

}  // namespace tey
