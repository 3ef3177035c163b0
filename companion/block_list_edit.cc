/*
 * Edits the "blocked" dictionary of a vendor configuration in place, where each application ID
 * maps to an end in seconds since 1970. Callers need to ask whyNotEditable first, because the
 * edits read keys with std::get<std::string>, which throws on a key of another type. blockUntil,
 * unblock and pruneExpired reach the dictionary through blockedOf, whereas blockedEntries reads it
 * through FilterBlockList and sorts the result.
 */
#include "companion/block_list_edit.h"

#include <algorithm>
#include <cmath>

#include "blocklist/filter_block_list.h"

namespace tey {
namespace {

constexpr std::string_view kBlocked = "blocked";

// Finds the dictionary or appends an empty one, so calling this can itself change the
// configuration. The reference points into vendor.entries and must not be used after that
// container has been changed.
PlistDictionary& blockedOf(PlistDictionary& vendor) {
  for (auto& [key, value] : vendor.entries) {
    if (const auto* text = std::get_if<std::string>(&key); text && *text == kBlocked) {
      if (auto* dict = std::get_if<PlistDictionary>(&value.value)) return *dict;
    }
  }
  vendor.entries.emplace_back(std::string(kBlocked), PlistValue(PlistDictionary{}));
  return std::get<PlistDictionary>(vendor.entries.back().second.value);
}

// Accepts an integer or a real. Text, other types, NaN and infinity give nothing, which callers
// treat as an entry without a usable end.
std::optional<double> endOf(const PlistValue& value) {
  std::optional<double> seconds;
  if (const auto* i = value.as<std::int64_t>()) seconds = static_cast<double>(*i);
  if (const auto* r = value.as<double>()) seconds = *r;
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return seconds;
}

// Whole seconds are written as integers, which every reader takes alike.
PlistValue endValue(double until) {
  // The limit lies just under 2^53, below which a double holds every whole number exactly and the
  // cast fits into 64 bits. So 3000.0 becomes the integer 3000, while 2000.5 and infinity stay
  // real.
  if (until == std::floor(until) && std::fabs(until) < 9e15) {
    return PlistValue(static_cast<std::int64_t>(until));
  }
  return PlistValue(until);
}

}  // namespace

std::optional<std::string> whyNotEditable(const PlistDictionary& vendor) {
  if (!vendor.allKeysAreText()) return "the configuration has keys that are not text";
  const PlistValue* blocked = vendor.find(kBlocked);
  // A configuration without a list is editable, since blockedOf adds one when it is needed.
  if (blocked == nullptr) return std::nullopt;
  const auto* dict = blocked->as<PlistDictionary>();
  if (dict == nullptr) return "its \"blocked\" entry is not a dictionary";
  if (!dict->allKeysAreText()) return "its \"blocked\" dictionary has keys that are not text";
  return std::nullopt;
}

BlockOutcome blockUntil(PlistDictionary& vendor, const std::string& id, WallTime at) {
  const double until = secondsSince1970(at);
  auto& blocked = blockedOf(vendor);
  // The last entry of a repeated key is the one that counts; it is the one changed.
  for (auto it = blocked.entries.rbegin(); it != blocked.entries.rend(); ++it) {
    if (std::get<std::string>(it->first) != id) continue;
    const auto end = endOf(it->second);
    // An equal end counts as kept and leaves the stored value untouched. An entry without a usable
    // end has nothing to keep, so it is overwritten and reported as extended.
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
  // Removes every entry with this key. If only the last one went, an earlier duplicate would take
  // its place and the block would still stand.
  std::erase_if(entries,
                [&](const auto& entry) { return std::get<std::string>(entry.first) == id; });
  return entries.size() != before;
}

std::size_t pruneExpired(PlistDictionary& vendor, WallTime at) {
  const double now = secondsSince1970(at);
  // Leaves before blockedOf can add an empty dictionary, so pruning a configuration without a list
  // changes nothing.
  if (vendor.find(kBlocked) == nullptr) return 0;
  auto& entries = blockedOf(vendor).entries;
  const auto before = entries.size();
  std::erase_if(entries, [&](const auto& entry) {
    const auto end = endOf(entry.second);
    // An end equal to now has run out. With now at 200, entries ending at 100 and 200 go and one
    // ending at 300 stays.
    return std::get<std::string>(entry.first).empty() || !end || !(*end > now);
  });
  return before - entries.size();
}

std::vector<std::pair<std::string, WallTime>> blockedEntries(const PlistDictionary& vendor) {
  std::vector<std::pair<std::string, WallTime>> out;
  const auto list = FilterBlockList::fromVendorConfiguration(vendor);
  for (const auto& [id, end] : *list.expiry()) out.emplace_back(id, wallTimeFromSeconds(end));
  // Equal ends are ordered by ID, so the result does not depend on the order of the map it was
  // read from.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second, a.first) < std::tie(b.second, b.first);
  });
  return out;
}

}  // namespace tey
