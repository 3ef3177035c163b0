#include "companion/managed_policy.h"

#include <algorithm>

#include "blocklist/held_blocks.h"
#include "companion/block_list_edit.h"

namespace tey {
namespace {

// Adds each block of the list to ends by its heldKey; where ends has one, the later end stays.
void laterEndsInto(std::map<std::string, WallTime>& ends, const PlistDictionary& list) {
  for (const auto& [key, seconds] :
       everyBlockByKey(FilterBlockList::fromVendorConfiguration(list))) {
    const WallTime end = wallTimeFromSeconds(seconds);
    auto [it, added] = ends.emplace(key, end);
    if (!added) it->second = std::max(it->second, end);
  }
}

}  // namespace

std::map<std::string, WallTime> managedEnds(const std::vector<PlistDictionary>& files) {
  std::map<std::string, WallTime> ends;
  for (const auto& file : files) laterEndsInto(ends, file);
  return ends;
}

std::optional<WallTime> managedUntil(const std::map<std::string, WallTime>& managed,
                                     std::string_view id) {
  std::optional<WallTime> until;
  for (const auto& [key, end] : managed) {
    if (splitHeldKey(key).second != id) continue;
    if (!until || end > *until) until = end;
  }
  return until;
}

PlistDictionary withManagedBlocks(PlistDictionary vendor,
                                  const std::map<std::string, WallTime>& managed) {
  if (managed.empty()) return vendor;
  // Both block lists are made again from what the filter would read of them, so a list it
  // cannot edit (a key that is not text, a value that is not a dictionary) still takes the
  // policy.
  std::map<std::string, WallTime> ends = managed;
  laterEndsInto(ends, vendor);
  std::erase_if(vendor.entries, [](const auto& entry) {
    const auto* key = std::get_if<std::string>(&entry.first);
    return key != nullptr && (*key == "blocked" || *key == "blockedForUsers");
  });
  for (const auto& [key, end] : ends) {
    const auto [user, id] = splitHeldKey(key);
    blockUntil(vendor, std::string(id), end, user);
  }
  return vendor;
}

}  // namespace tey
