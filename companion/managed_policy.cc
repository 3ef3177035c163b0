#include "companion/managed_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "blocklist/block_list_edit.h"
#include "blocklist/held_blocks.h"
#include "blocklist/list_keys.h"

namespace tey {
namespace {

using Ends = std::vector<std::pair<std::string, double>>;

// A number object as the filter reads one; booleans are numbers 1 and 0 there.
std::optional<double> secondsOf(const PlistValue& value) {
  if (const auto* i = value.as<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* r = value.as<double>()) return *r;
  if (const auto* b = value.as<bool>()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// One block list dictionary's usable blocks in key order, a repeated ID's last entry standing:
// what the filter itself would read of it (FilterBlockList), without a hash table first.
Ends sectionEnds(PlistDictionary& entries, bool take) {
  Ends ends;
  if (!entries.allKeysAreText()) return ends;
  ends.reserve(entries.size());
  for (auto& [key, value] : entries.entries) {
    auto& id = std::get<std::string>(key);
    if (id.empty()) continue;
    const auto seconds = secondsOf(value);
    if (!seconds || !std::isfinite(*seconds)) continue;
    ends.emplace_back(take ? std::move(id) : id, *seconds);
  }
  const auto before = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Tools mostly write a list in key order, and then this is one pass.
  if (std::adjacent_find(ends.begin(), ends.end(), [&](const auto& a, const auto& b) {
        return !before(a, b);
      }) == ends.end()) {
    return ends;
  }
  std::stable_sort(ends.begin(), ends.end(), before);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (i + 1 < ends.size() && ends[i + 1].first == ends[i].first) continue;
    if (kept != i) ends[kept] = std::move(ends[i]);
    ++kept;
  }
  ends.resize(kept);
  return ends;
}

// Folds blocks in key order into ends in one walk; where ends has one, the later end stays.
void laterInto(std::map<std::string, WallTime>& ends, Ends blocks) {
  auto at = ends.begin();
  for (auto& [key, seconds] : blocks) {
    const WallTime end = wallTimeFromSeconds(seconds);
    while (at != ends.end() && at->first < key) ++at;
    if (at != ends.end() && at->first == key) {
      at->second = std::max(at->second, end);
    } else {
      ends.emplace_hint(at, std::move(key), end);  // before at, which stays the next
    }
  }
}

PlistDictionary* sectionNamed(PlistDictionary& list, std::string_view name) {
  PlistDictionary* found = nullptr;
  for (auto& [key, value] : list.entries) {
    const auto* text = std::get_if<std::string>(&key);
    if (text != nullptr && *text == name) found = std::get_if<PlistDictionary>(&value.value);
  }
  return found;
}

// Adds each block of the list to ends by its heldKey; where ends has one, the later end stays.
// With take, the list's IDs are moved out of it rather than copied.
void laterEndsInto(std::map<std::string, WallTime>& ends, PlistDictionary& list, bool take) {
  if (auto* everyone = sectionNamed(list, kBlockedKey))
    laterInto(ends, sectionEnds(*everyone, take));
  auto* sections = sectionNamed(list, kBlockedForUsersKey);
  if (sections == nullptr || !sections->allKeysAreText()) return;
  // A repeated uid: its last section with a block counts, as the filter reads it.
  std::map<std::uint32_t, Ends> users;
  for (auto& [key, value] : sections->entries) {
    const auto uid = userOfKey(std::get<std::string>(key));
    auto* section = std::get_if<PlistDictionary>(&value.value);
    if (!uid || section == nullptr) continue;
    auto own = sectionEnds(*section, take);
    if (!own.empty()) users.insert_or_assign(*uid, std::move(own));
  }
  for (auto& [uid, own] : users) {
    // One user's keys share their prefix, so their order is the IDs' order.
    for (auto& [id, seconds] : own) id = heldKey(uid, id);
    laterInto(ends, std::move(own));
  }
}

}  // namespace

void addManagedEnds(std::map<std::string, WallTime>& ends, const PlistDictionary& file) {
  PlistDictionary copy = file;
  laterEndsInto(ends, copy, true);
}

void addManagedEnds(std::map<std::string, WallTime>& ends, PlistDictionary&& file) {
  laterEndsInto(ends, file, true);
}

std::map<std::string, WallTime> managedEnds(const std::vector<PlistDictionary>& files) {
  std::map<std::string, WallTime> ends;
  for (const auto& file : files) addManagedEnds(ends, file);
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
  laterEndsInto(own, vendor, false);
  std::erase_if(vendor.entries, [](const auto& entry) {
    const auto* key = std::get_if<std::string>(&entry.first);
    return key != nullptr && (*key == kBlockedKey || *key == kBlockedForUsersKey);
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
  if (!everyone.empty()) vendor.entries.emplace_back(std::string(kBlockedKey), std::move(everyone));
  if (!users.empty()) {
    PlistDictionary sections;
    for (auto& [uid, section] : users) {
      sections.entries.emplace_back(std::to_string(uid), std::move(section));
    }
    vendor.entries.emplace_back(std::string(kBlockedForUsersKey), std::move(sections));
  }
  return vendor;
}

}  // namespace tey
