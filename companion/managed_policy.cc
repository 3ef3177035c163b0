#include "companion/managed_policy.h"

#include <algorithm>

#include "companion/block_list_edit.h"

namespace tey {

std::map<std::string, WallTime> managedEnds(const std::vector<PlistDictionary>& files) {
  std::map<std::string, WallTime> ends;
  for (const auto& file : files) {
    for (const auto& [id, end] : blockedEntries(file)) {
      auto [it, added] = ends.emplace(id, end);
      if (!added) it->second = std::max(it->second, end);
    }
  }
  return ends;
}

PlistDictionary withManagedBlocks(PlistDictionary vendor,
                                  const std::map<std::string, WallTime>& managed) {
  if (managed.empty()) return vendor;
  // "blocked" is made again from what the filter would read of it, so a list it cannot edit
  // (a key that is not text, a value that is not a dictionary) still takes the policy.
  std::map<std::string, WallTime> ends = managed;
  for (const auto& [id, end] : blockedEntries(vendor)) {
    auto [it, added] = ends.emplace(id, end);
    if (!added) it->second = std::max(it->second, end);
  }
  std::erase_if(vendor.entries, [](const auto& entry) {
    const auto* key = std::get_if<std::string>(&entry.first);
    return key != nullptr && *key == "blocked";
  });
  for (const auto& [id, end] : ends) blockUntil(vendor, id, end);
  return vendor;
}

}  // namespace tey
