/*
 * Edits and reads the blocks and locks held as nested dictionaries inside a vendor configuration
 * in memory. Edits reach their dictionary through sectionOf, which makes a missing one; lookups go
 * through findSection, which adds nothing. Ends are read by endOf and compared as seconds since
 * 1970. whyNotEditable has to pass before blockUntil, lockUntil, unblock or pruneExpired, because
 * these take entry keys with std::get<std::string>, which throws on a key of another type.
 * withHeldEnds changes its own copy and steps over such keys.
 */
#include "blocklist/block_list_edit.h"

#include <algorithm>
#include <cmath>

#include "blocklist/filter_block_list.h"
#include "blocklist/held_blocks.h"
#include "blocklist/list_keys.h"

namespace tey {
namespace {

// The reference points into vendor's own entries, a vector, so it must not be kept across a later
// append to or removal from them.
PlistDictionary& dictionaryOf(PlistDictionary& vendor, std::string_view name) {
  for (auto& [key, value] : vendor.entries) {
    if (const auto* text = std::get_if<std::string>(&key); text && *text == name) {
      if (auto* dict = std::get_if<PlistDictionary>(&value.value)) return *dict;
    }
  }
  vendor.entries.emplace_back(std::string(name), PlistValue(PlistDictionary{}));
  return std::get<PlistDictionary>(vendor.entries.back().second.value);
}

// The dictionary of everyone's blocks (or locks), or of one user's own, made where missing.
PlistDictionary& sectionOf(PlistDictionary& vendor, std::string_view everyone,
                           std::string_view users, BlockFor user) {
  if (!user) return dictionaryOf(vendor, everyone);
  return dictionaryOf(dictionaryOf(vendor, users), std::to_string(*user));
}

PlistDictionary& blockedOf(PlistDictionary& vendor, BlockFor user) {
  return sectionOf(vendor, kBlockedKey, kBlockedForUsersKey, user);
}

// The read-only counterpart of sectionOf: a missing section, or one that is not a dictionary,
// gives null, so asking a question never adds a key to the configuration.
const PlistDictionary* findSection(const PlistDictionary& vendor, std::string_view everyone,
                                   std::string_view users, BlockFor user) {
  const PlistValue* entry = vendor.find(user ? users : everyone);
  const auto* dict = entry ? entry->as<PlistDictionary>() : nullptr;
  if (dict == nullptr || !user) return dict;
  const PlistValue* own = dict->find(std::to_string(*user));
  return own ? own->as<PlistDictionary>() : nullptr;
}

// Accepts an integer or a real. Text, NaN and infinity give nothing, which callers treat as an
// entry without an end.
std::optional<double> endOf(const PlistValue& value) {
  std::optional<double> seconds;
  if (const auto* i = value.as<std::int64_t>()) seconds = static_cast<double>(*i);
  if (const auto* r = value.as<double>()) seconds = *r;
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return seconds;
}

PlistValue endValue(double until) { return blockEndValue(wallTimeFromSeconds(until)); }

}  // namespace

PlistValue blockEndValue(WallTime at) {
  // Whole seconds are written as integers, which every reader takes alike.
  const double until = secondsSince1970(at);
  // Below 9e15, just under 2^53, a double holds whole seconds exactly and the cast cannot
  // overflow. So 3000.0 becomes the integer 3000, while 2000.5, NaN and infinity stay reals.
  if (until == std::floor(until) && std::fabs(until) < 9e15) {
    return PlistValue(static_cast<std::int64_t>(until));
  }
  return PlistValue(until);
}

std::optional<std::string> whyNotEditable(const PlistDictionary& vendor) {
  if (!vendor.allKeysAreText()) return "the configuration has keys that are not text";
  // A missing section is fine, since edits make it when they need it.
  for (const auto name : {kBlockedKey, kLockedKey, kBlockedForUsersKey, kLockedForUsersKey}) {
    const PlistValue* entry = vendor.find(name);
    if (entry == nullptr) continue;
    const auto* dict = entry->as<PlistDictionary>();
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (dict == nullptr) return "its " + quoted + " entry is not a dictionary";
    if (!dict->allKeysAreText()) return "its " + quoted + " dictionary has keys that are not text";
    // Everyone's sections hold application IDs directly; only the users' sections have a second
    // level of dictionaries to check.
    if (name != kBlockedForUsersKey && name != kLockedForUsersKey) continue;
    for (const auto& [key, value] : dict->entries) {
      const auto& user = std::get<std::string>(key);
      const auto* own = value.as<PlistDictionary>();
      if (!userOfKey(user)) return "its " + quoted + " names \"" + user + "\", which is not a uid";
      if (own == nullptr || !own->allKeysAreText()) {
        return "its " + quoted + " entry for " + user + " is not a dictionary with text keys";
      }
    }
  }
  return std::nullopt;
}

void lockUntil(PlistDictionary& vendor, const std::string& id, WallTime at, BlockFor user) {
  const double until = secondsSince1970(at);
  auto& locked = sectionOf(vendor, kLockedKey, kLockedForUsersKey, user);
  // Searched from the back, as in blockUntil, so a repeated key has its last entry changed.
  for (auto it = locked.entries.rbegin(); it != locked.entries.rend(); ++it) {
    if (std::get<std::string>(it->first) != id) continue;
    const auto end = endOf(it->second);
    // A lock without a usable end is overwritten. A usable one only grows: 2000 stays at 2000 when
    // 1500 is asked for, and becomes 2500 when 2500 is.
    if (!end || *end < until) it->second = endValue(until);
    return;
  }
  locked.entries.emplace_back(id, endValue(until));
}

std::optional<WallTime> lockedUntil(const PlistDictionary& vendor, std::string_view id,
                                    WallTime now, BlockFor user) {
  const auto* locked = findSection(vendor, kLockedKey, kLockedForUsersKey, user);
  if (locked == nullptr) return std::nullopt;
  const PlistValue* value = locked->find(id);
  const auto end = value ? endOf(*value) : std::nullopt;
  // The comparison is strict, so a lock ending at 2000 is already over when now is 2000.
  if (!end || !(*end > secondsSince1970(now))) return std::nullopt;
  return wallTimeFromSeconds(*end);
}

// Counts entries as they stand: ended ones and repeats of a key are included until something
// removes them.
std::size_t blocksOfUser(const PlistDictionary& vendor, std::uint32_t user) {
  const auto* own = findSection(vendor, kBlockedKey, kBlockedForUsersKey, user);
  return own ? own->entries.size() : 0;
}

BlockOutcome blockUntil(PlistDictionary& vendor, const std::string& id, WallTime at,
                        BlockFor user) {
  const double until = secondsSince1970(at);
  auto& blocked = blockedOf(vendor, user);
  // The last entry of a repeated key is the one that counts; it is the one changed.
  for (auto it = blocked.entries.rbegin(); it != blocked.entries.rend(); ++it) {
    if (std::get<std::string>(it->first) != id) continue;
    const auto end = endOf(it->second);
    // An equal end also counts as kept, so asking again for the same end leaves the configuration
    // unchanged. An entry with an unusable end falls through, is given the new end and is reported
    // as extended.
    if (end && *end >= until) return BlockOutcome::kept;
    it->second = endValue(until);
    return BlockOutcome::extended;
  }
  blocked.entries.emplace_back(id, endValue(until));
  return BlockOutcome::added;
}

bool unblock(PlistDictionary& vendor, std::string_view id, BlockFor user) {
  // Checked first because blockedOf would make the missing section, and a failed unblock must not
  // change the configuration.
  if (findSection(vendor, kBlockedKey, kBlockedForUsersKey, user) == nullptr) return false;
  auto& entries = blockedOf(vendor, user).entries;
  const auto before = entries.size();
  // Removes all entries with this key. Taking only the last would let an earlier repeat come into
  // force.
  std::erase_if(entries,
                [&](const auto& entry) { return std::get<std::string>(entry.first) == id; });
  return entries.size() != before;
}

std::size_t pruneExpired(PlistDictionary& vendor, WallTime at,
                         const std::map<std::string, WallTime>& held) {
  const double now = secondsSince1970(at);
  std::size_t pruned = 0;
  const auto prune = [&](std::vector<std::pair<PlistKey, PlistValue>>& entries, BlockFor user) {
    const auto before = entries.size();
    std::erase_if(entries, [&](const auto& entry) {
      const auto& id = std::get<std::string>(entry.first);
      const auto end = endOf(entry.second);
      // An entry with no name or no usable end goes even when held names it.
      if (id.empty() || !end) return true;
      if (*end > now) return false;
      // A listed end that has passed is not enough: the block or lock stays while the held end is
      // still ahead. Listed until 2000 and held until 5000, it stays at 4000 and goes at 6000.
      // Locks are looked up by the same key as their block.
      const auto holding = held.find(heldKey(user, id));
      return holding == held.end() || !(holding->second > at);
    });
    return before - entries.size();
  };
  for (const auto name : {kBlockedKey, kLockedKey}) {
    // Without this test dictionaryOf would add an empty section to a configuration that had none.
    if (vendor.find(name) == nullptr) continue;
    const auto gone = prune(dictionaryOf(vendor, name).entries, std::nullopt);
    // Only blocks are counted: a lock is part of its block.
    if (name == kBlockedKey) pruned += gone;
  }
  for (const auto name : {kBlockedForUsersKey, kLockedForUsersKey}) {
    if (vendor.find(name) == nullptr) continue;
    auto& users = dictionaryOf(vendor, name).entries;
    for (auto& [user, own] : users) {
      auto* blocks = std::get_if<PlistDictionary>(&own.value);
      const auto* uidText = std::get_if<std::string>(&user);
      const auto uid = uidText ? userOfKey(*uidText) : std::nullopt;
      if (blocks == nullptr) continue;
      const auto gone = prune(blocks->entries, uid);
      if (name == kBlockedForUsersKey) pruned += gone;
    }
    // A user left with nothing leaves no trace.
    std::erase_if(users, [](const auto& entry) {
      const auto* blocks = std::get_if<PlistDictionary>(&entry.second.value);
      // A user's entry that is not a dictionary was not pruned above, and is kept here too.
      return blocks != nullptr && blocks->entries.empty();
    });
  }
  return pruned;
}

PlistDictionary withHeldEnds(PlistDictionary vendor, const std::map<std::string, WallTime>& held) {
  if (held.empty()) return vendor;
  for (const auto& [key, end] : held) {
    const auto [user, id] = splitHeldKey(key);
    // A held block whose section is gone from the list is skipped, not added back.
    if (findSection(vendor, kBlockedKey, kBlockedForUsersKey, user) == nullptr) continue;
    const double heldEnd = secondsSince1970(end);
    std::optional<double> listed;
    // Any configuration may come here, keys that are not text included: they are left alone.
    for (auto& [name, value] : blockedOf(vendor, user).entries) {
      if (const auto* text = std::get_if<std::string>(&name); text == nullptr || *text != id) {
        continue;
      }
      // Read before it is overwritten, because the lock's shift below is measured from it. With a
      // repeated key the last entry's end is the one remembered.
      listed = endOf(value);
      value = PlistValue(heldEnd);
    }
    // Locks move only when the block was listed and is held past that end; otherwise there is no
    // shift to apply.
    if (!listed || !(heldEnd > *listed)) continue;
    if (findSection(vendor, kLockedKey, kLockedForUsersKey, user) == nullptr) continue;
    for (auto& [name, value] : sectionOf(vendor, kLockedKey, kLockedForUsersKey, user).entries) {
      if (const auto* text = std::get_if<std::string>(&name); text == nullptr || *text != id) {
        continue;
      }
      // Listed until 2000 and held until 5000, the block moved by 3000, so a lock until 1900 now
      // ends at 4900. A lock without a usable end is left as it is.
      if (const auto lock = endOf(value)) value = PlistValue(*lock + (heldEnd - *listed));
    }
  }
  return vendor;
}

std::vector<std::pair<std::string, WallTime>> blockedEntries(const PlistDictionary& vendor) {
  std::vector<std::pair<std::string, WallTime>> out;
  const auto list = FilterBlockList::fromVendorConfiguration(vendor);
  for (const auto& [id, end] : *list.expiry()) out.emplace_back(id, wallTimeFromSeconds(end));
  // The ID breaks ties, so blocks with the same end come out in a fixed order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  return out;
}

std::vector<BlockEntry> everyBlockEntry(const PlistDictionary& vendor) {
  std::vector<BlockEntry> out;
  const auto list = FilterBlockList::fromVendorConfiguration(vendor);
  for (const auto& [id, end] : *list.expiry()) out.push_back({id, wallTimeFromSeconds(end), {}});
  for (const auto& [uid, blocks] : list.users()) {
    for (const auto& [id, end] : blocks) out.push_back({id, wallTimeFromSeconds(end), uid});
  }
  // With equal ends and IDs, everyone's entry comes before a user's own, since an empty optional
  // orders before any value.
  std::sort(out.begin(), out.end(), [](const BlockEntry& a, const BlockEntry& b) {
    return std::tie(a.end, a.id, a.user) < std::tie(b.end, b.id, b.user);
  });
  return out;
}

}  // namespace tey
