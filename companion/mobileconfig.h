// Configuration profiles for device management: the content filter with its block list, the
// policy that lets its system extension load without the user's approval (and, from macOS 15,
// keeps a person from switching it off), and the app started at login, which activates the
// extension where nobody runs install. They are made anywhere (a fleet's administrator may
// work on any system) and read by macOS; the system-extension policy installs only through a
// user-approved device management service, never by a double-click.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/plist_value.h"
#include "common/time_source.h"

namespace tey {

inline constexpr const char* kCompanionBundleId = "com.pelmo.tey";
inline constexpr const char* kExtensionBundleId = "com.pelmo.tey.filter";

struct ProfileRequest {
  std::vector<std::string> ids;  // blocked until `until`
  WallTime until;
  std::string teamId;  // the team that signs the extension
  std::string name = "Tey Filter";
  // The blocks are this user's own (by uid) rather than everyone's.
  std::optional<std::uint32_t> user = std::nullopt;
  // Who manages the Macs: the filter configuration carries it, so the command can say so.
  std::optional<std::string> organization = std::nullopt;
};

// The app's preference that it starts at login; a profile forces it on.
inline constexpr const char* kStartAtLoginKey = "StartAtLogin";

// Why the team identifier cannot be one (Apple's are ten upper-case letters and digits).
std::optional<std::string> whyNotTeamId(std::string_view teamId);

// The designated requirement of the extension signed with Developer ID by teamId.
std::string extensionRequirement(std::string_view teamId);

// The whole profile. Every PayloadUUID is derived from the payload's identifier, which is
// derived from the team: a profile made again for the same team replaces the one before.
PlistDictionary configurationProfile(const ProfileRequest& request);

}  // namespace tey
