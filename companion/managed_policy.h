// Blocks an administrator sets for a machine through configuration management: block lists in
// the block list's own format, in a folder beside it ("managed.d"), written by the
// administrator's tools and never by the command or the window. The filter adds them to the
// block list it follows; the command shows them and will not end them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/plist_value.h"
#include "common/time_source.h"

namespace tey {

inline constexpr const char* kManagedFolderName = "managed.d";

// Each application's block over all the policy's files: for the same application the later end
// wins. Ended blocks are kept (the caller compares with its now); unusable entries are left out.
std::map<std::string, WallTime> managedEnds(const std::vector<PlistDictionary>& files);

// The block list as the filter is to follow it: the vendor configuration with the managed
// blocks added, the later end winning. Every other key stays as it was. Without managed blocks
// it is the configuration unchanged.
PlistDictionary withManagedBlocks(PlistDictionary vendor,
                                  const std::map<std::string, WallTime>& managed);

}  // namespace tey
