// The decisions' own verdict values; the host turns them into its verdict objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"
#include "ownership/process_identity.h"

namespace tey {

// Every window and peek of a watched flow.
inline constexpr std::uint32_t kWindowBytes = 128 * 1024;

struct NewFlowVerdict {
  enum class Kind { allow, drop, filterData };
  Kind kind = Kind::allow;
  bool filterInbound = false;
  std::uint32_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::uint32_t peekOutboundBytes = 0;

  static NewFlowVerdict allow() { return {Kind::allow}; }
  static NewFlowVerdict drop() { return {Kind::drop}; }
  static NewFlowVerdict filterData() {
    return {Kind::filterData, true, kWindowBytes, true, kWindowBytes};
  }
  bool operator==(const NewFlowVerdict&) const = default;
};

struct DataVerdict {
  enum class Kind { drop, passAndPeek };
  Kind kind = Kind::passAndPeek;
  std::uint32_t passBytes = 0;
  std::uint32_t peekBytes = 0;

  static DataVerdict drop() { return {Kind::drop}; }
  static DataVerdict passAndPeek() { return {Kind::passAndPeek, kWindowBytes, kWindowBytes}; }
  bool operator==(const DataVerdict&) const = default;
};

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

template <class Verdict>
struct Decision {
  Verdict verdict;
  DecidedBy decidedBy;
};

// What the chain found, for telling a user why; filled only when asked for.
struct Explanation {
  std::optional<std::string> host;
  std::optional<std::int32_t> pid;
  std::optional<std::string> path;
  std::optional<std::string> bundlePath;
  std::optional<std::string> bundleIdentifier;
  std::optional<WallTime> blockedUntil;
  // Whose block: the owner's user's own (by uid), or nothing for everyone's.
  std::optional<std::uint32_t> blockedFor;
  // Every application ID of the owner, where a platform gives several.
  std::vector<AppId> ids;
};

}  // namespace tey
