// The one walk over the list's blocks as the configuration holds them, for those who change the
// entries in place (the ends a filter holds, the policy's blocks left out of a stand-in), and
// the reading of its locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "blocklist/filter_block_list.h"
#include "blocklist/list_keys.h"
#include "common/plist_value.h"

namespace tey {

// Calls visit(blocks, user) on each dictionary of blocks in the configuration's order: every
// "blocked" one with no user, and under every "blockedForUsers" each one whose key names a user,
// with that user. A key that is not text, or a value that is not a dictionary, is passed over,
// so that any configuration may come here.
template <typename Visit>
void forEachBlockSection(PlistDictionary& vendor, Visit&& visit) {
  for (auto& [name, section] : vendor.entries) {
    const auto* text = std::get_if<std::string>(&name);
    auto* entries = std::get_if<PlistDictionary>(&section.value);
    if (text == nullptr || entries == nullptr) continue;
    if (*text == kBlockedKey) {
      visit(*entries, std::optional<std::uint32_t>());
    } else if (*text == kBlockedForUsersKey) {
      for (auto& [user, own] : entries->entries) {
        const auto* uidText = std::get_if<std::string>(&user);
        auto* blocks = std::get_if<PlistDictionary>(&own.value);
        const auto uid = uidText ? userOfKey(*uidText) : std::nullopt;
        if (!uid || blocks == nullptr) continue;
        visit(*blocks, std::optional<std::uint32_t>(*uid));
      }
    }
  }
}

// The locks of the configuration by heldKey, end in seconds since 1970: "locked" beside
// "blocked", and each user's own under "lockedForUsers", read as the filter reads the blocks (the
// last of a repeated key counts). An end that is not a finite number, a key that is not text,
// and a section that is not a dictionary are skipped.
ExpiryMap locksByHeldKey(const std::optional<PlistDictionary>& vendor);

}  // namespace tey
