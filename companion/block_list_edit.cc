/*
 * Edits and reads two dictionaries inside the vendor configuration, both keyed by application ID
 * with an end in seconds since 1970: the blocks, and the locks on them. The edits change the
 * configuration in place and leave saving to the caller. whyNotEditable has to pass before them,
 * because they take each key as text without checking. Blocking and locking only move an end
 * later; unblock and pruneExpired remove entries.
 */
#include "companion/block_list_edit.h"

#include <algorithm>
#include <cmath>

#include "blocklist/filter_block_list.h"

namespace tey {
namespace {

constexpr std::string_view kBlocked = "blocked";
// Beside "blocked", which older filters read alone and keep as it is: ID -> the moment until
// which its block cannot be ended early.
constexpr std::string_view kLocked = "locked";

// Finds the dictionary of that name or appends an empty one, so even a call that changes nothing
// else can add an entry. The reference points into vendor.entries; do not hold it while adding to
// them.
PlistDictionary& dictionaryOf(PlistDictionary& vendor, std::string_view name) {
  for (auto& [key, value] : vendor.entries) {
    if (const auto* text = std::get_if<std::string>(&key); text && *text == name) {
      if (auto* dict = std::get_if<PlistDictionary>(&value.value)) return *dict;
    }
  }
  vendor.entries.emplace_back(std::string(name), PlistValue(PlistDictionary{}));
  return std::get<PlistDictionary>(vendor.entries.back().second.value);
}

PlistDictionary& blockedOf(PlistDictionary& vendor) { return dictionaryOf(vendor, kBlocked); }

// An integer or a real counts as an end; another type, an infinity or NaN gives nothing, and
// callers treat that as no end at all.
std::optional<double> endOf(const PlistValue& value) {
  std::optional<double> seconds;
  if (const auto* i = value.as<std::int64_t>()) seconds = static_cast<double>(*i);
  if (const auto* r = value.as<double>()) seconds = *r;
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return seconds;
}

// Whole seconds are written as integers, which every reader takes alike.
PlistValue endValue(double until) {
  // Below 9e15 a double still holds each whole number exactly and the cast fits 64 bits.
  // 1700000000.0 becomes an integer, 1700000000.5 stays a real.
  if (until == std::floor(until) && std::fabs(until) < 9e15) {
    return PlistValue(static_cast<std::int64_t>(until));
  }
  return PlistValue(until);
}

}  // namespace

std::optional<std::string> whyNotEditable(const PlistDictionary& vendor) {
  // std::get<std::string> in the edits throws on a key of another type, so such keys are refused
  // here. A missing dictionary is fine, since the edits create it.
  if (!vendor.allKeysAreText()) return "the configuration has keys that are not text";
  for (const auto name : {kBlocked, kLocked}) {
    const PlistValue* entry = vendor.find(name);
    if (entry == nullptr) continue;
    const auto* dict = entry->as<PlistDictionary>();
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (dict == nullptr) return "its " + quoted + " entry is not a dictionary";
    if (!dict->allKeysAreText()) return "its " + quoted + " dictionary has keys that are not text";
  }
  return std::nullopt;
}

void lockUntil(PlistDictionary& vendor, const std::string& id, WallTime at) {
  const double until = secondsSince1970(at);
  auto& locked = dictionaryOf(vendor, kLocked);
  for (auto it = locked.entries.rbegin(); it != locked.entries.rend(); ++it) {
    if (std::get<std::string>(it->first) != id) continue;
    const auto end = endOf(it->second);
    // A lock is never shortened: with an end of 2000, a request for 1500 changes nothing and one
    // for 3000 replaces it. An unreadable end is replaced too.
    if (!end || *end < until) it->second = endValue(until);
    return;
  }
  locked.entries.emplace_back(id, endValue(until));
}

std::optional<WallTime> lockedUntil(const PlistDictionary& vendor, std::string_view id,
                                    WallTime now) {
  const PlistValue* entry = vendor.find(kLocked);
  const auto* locked = entry ? entry->as<PlistDictionary>() : nullptr;
  if (locked == nullptr) return std::nullopt;
  const PlistValue* value = locked->find(id);
  const auto end = value ? endOf(*value) : std::nullopt;
  // An end equal to now has already passed, as in pruneExpired.
  if (!end || !(*end > secondsSince1970(now))) return std::nullopt;
  return wallTimeFromSeconds(*end);
}

BlockOutcome blockUntil(PlistDictionary& vendor, const std::string& id, WallTime at) {
  const double until = secondsSince1970(at);
  auto& blocked = blockedOf(vendor);
  // The last entry of a repeated key is the one that counts; it is the one changed.
  for (auto it = blocked.entries.rbegin(); it != blocked.entries.rend(); ++it) {
    if (std::get<std::string>(it->first) != id) continue;
    const auto end = endOf(it->second);
    // An end of 2000 is kept against 1500 and extended by 3000. An expired or unreadable entry
    // also answers extended, because its key is already there.
    if (end && *end >= until) return BlockOutcome::kept;
    it->second = endValue(until);
    return BlockOutcome::extended;
  }
  blocked.entries.emplace_back(id, endValue(until));
  return BlockOutcome::added;
}

bool unblock(PlistDictionary& vendor, std::string_view id) {
  auto& entries = blockedOf(vendor).entries;
  const auto before = entries.size();
  // Every entry with this ID goes; removing just the last would let an earlier duplicate count
  // again. The lock is neither consulted nor removed here: lockedUntil answers for it.
  std::erase_if(entries,
                [&](const auto& entry) { return std::get<std::string>(entry.first) == id; });
  return entries.size() != before;
}

std::size_t pruneExpired(PlistDictionary& vendor, WallTime at) {
  const double now = secondsSince1970(at);
  std::size_t pruned = 0;
  for (const auto name : {kBlocked, kLocked}) {
    // Without this test dictionaryOf would add an empty dictionary merely to prune it.
    if (vendor.find(name) == nullptr) continue;
    auto& entries = dictionaryOf(vendor, name).entries;
    const auto before = entries.size();
    std::erase_if(entries, [&](const auto& entry) {
      const auto end = endOf(entry.second);
      // Entries without an ID or a readable end go along with the expired ones, and count as
      // pruned when they are blocks.
      return std::get<std::string>(entry.first).empty() || !end || !(*end > now);
    });
    // Only blocks are counted: a lock is part of its block.
    if (name == kBlocked) pruned = before - entries.size();
  }
  return pruned;
}

std::vector<std::pair<std::string, WallTime>> blockedEntries(const PlistDictionary& vendor) {
  std::vector<std::pair<std::string, WallTime>> out;
  // The list is read through the filter's own class rather than from the raw entries, so what is
  // shown follows that class's reading of them.
  const auto list = FilterBlockList::fromVendorConfiguration(vendor);
  for (const auto& [id, end] : *list.expiry()) out.emplace_back(id, wallTimeFromSeconds(end));
  // Soonest end first; the ID settles equal ends, which keeps the order fixed.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  return out;
}

}  // namespace tey
