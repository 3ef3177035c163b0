// Blocks an administrator sets for a machine through configuration management: block lists in
// the block list's own format, in a folder beside it ("managed.d"), written by the
// administrator's tools and never by the command or the window. The filter adds them to the
// block list it follows; the command shows them and will not end them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/plist_value.h"
#include "common/time_source.h"

namespace tey {

inline constexpr const char* kManagedFolderName = "managed.d";

// Each application's block over all the policy's files, everyone's by its ID and a user's own by
// heldKey: for the same application and user the later end wins. Ended blocks are kept (the
// caller compares with its now); unusable entries are left out.
std::map<std::string, WallTime> managedEnds(const std::vector<PlistDictionary>& files);
// The same, one file at a time: its blocks added to ends, the later end winning.
void addManagedEnds(std::map<std::string, WallTime>& ends, const PlistDictionary& file);
// The same for a file read for this alone: its IDs are taken rather than copied.
void addManagedEnds(std::map<std::string, WallTime>& ends, PlistDictionary&& file);

// The latest end the policy sets for id, everyone's or any user's; nothing when it sets none.
std::optional<WallTime> managedUntil(const std::map<std::string, WallTime>& managed,
                                     std::string_view id);

// The block list as the filter is to follow it: the vendor configuration with the managed
// blocks added, the later end winning. Every other key stays as it was. Without managed blocks
// it is the configuration unchanged.
PlistDictionary withManagedBlocks(PlistDictionary vendor,
                                  const std::map<std::string, WallTime>& managed);

}  // namespace tey
