#include "companion/managed_policy.h"

#include <algorithm>

#include "blocklist/held_blocks.h"
#include "companion/block_list_edit.h"

namespace tey {
namespace {

// Adds each block of the list to ends by its heldKey; where ends has one, the later end stays.
void laterEndsInto(std::map<std::string, WallTime>& ends, const PlistDictionary& list) {
  const auto blocks = FilterBlockList::fromVendorConfiguration(list);
  const auto later = [&](std::string key, double seconds) {
    const WallTime end = wallTimeFromSeconds(seconds);
    auto [it, added] = ends.try_emplace(std::move(key), end);
    if (!added) it->second = std::max(it->second, end);
  };
  // Straight from the list's maps: a copy of everything first would double a large policy.
  for (const auto& [id, seconds] : *blocks.expiry()) later(id, seconds);
  for (const auto& [uid, own] : blocks.users()) {
    for (const auto& [id, seconds] : own) later(heldKey(uid, id), seconds);
  }
}

}  // namespace

void addManagedEnds(std::map<std::string, WallTime>& ends, const PlistDictionary& file) {
  laterEndsInto(ends, file);
}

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
  // policy. The two are merged in key order and the sections written whole: entry by entry,
  // each addition would search the section so far, and a large policy would never be applied.
  std::map<std::string, WallTime> own;
  laterEndsInto(own, vendor);
  std::erase_if(vendor.entries, [](const auto& entry) {
    const auto* key = std::get_if<std::string>(&entry.first);
    return key != nullptr && (*key == "blocked" || *key == "blockedForUsers");
  });
  PlistDictionary everyone;
  everyone.entries.reserve(managed.size() + own.size());
  std::map<std::uint32_t, PlistDictionary> users;
  const auto add = [&](const std::string& key, WallTime end) {
    const auto [user, id] = splitHeldKey(key);
    auto& section = user ? users[*user] : everyone;
    section.entries.emplace_back(std::string(id), blockEndValue(end));
  };
  auto policy = managed.begin();
  auto list = own.begin();
  while (policy != managed.end() || list != own.end()) {
    if (list == own.end() || (policy != managed.end() && policy->first < list->first)) {
      add(policy->first, policy->second);
      ++policy;
    } else if (policy == managed.end() || list->first < policy->first) {
      add(list->first, list->second);
      ++list;
    } else {
      add(policy->first, std::max(policy->second, list->second));
      ++policy;
      ++list;
    }
  }
  if (!everyone.empty()) vendor.entries.emplace_back(std::string("blocked"), std::move(everyone));
  if (!users.empty()) {
    PlistDictionary sections;
    for (auto& [uid, section] : users) {
      sections.entries.emplace_back(std::to_string(uid), std::move(section));
    }
    vendor.entries.emplace_back(std::string("blockedForUsers"), std::move(sections));
  }
  return vendor;
}

}  // namespace tey
