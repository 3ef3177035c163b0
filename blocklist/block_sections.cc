/*
 * Reads the configuration's locks into one flat map that holds everyone's and each user's
 * together. Both sections pass through the same lambda, and heldKey folds the user into the map's
 * key, so one ID locked for everyone and for a user makes two entries.
 */
#include "blocklist/block_sections.h"

#include <cmath>

#include "blocklist/held_blocks.h"

namespace tey {
namespace {

std::optional<double> secondsOf(const PlistValue& value) {
  if (const auto* whole = std::get_if<std::int64_t>(&value.value)) {
    return static_cast<double>(*whole);
  }
  if (const auto* real = std::get_if<double>(&value.value); real && std::isfinite(*real)) {
    return *real;
  }
  return std::nullopt;
}

}  // namespace

ExpiryMap locksByHeldKey(const std::optional<PlistDictionary>& vendor) {
  ExpiryMap locks;
  if (!vendor) return locks;
  // Everyone's entries come with no user, and "com.a" stays the key as it is; for user 1000 the
  // key becomes "1000", the byte 0x1f and "com.a".
  const auto take = [&](const PlistDictionary& entries, std::optional<std::uint32_t> user) {
    for (const auto& [key, value] : entries.entries) {
      const auto* id = std::get_if<std::string>(&key);
      const auto until = secondsOf(value);
      if (id != nullptr && until) locks.insert_or_assign(heldKey(user, *id), *until);
    }
  };
  if (const auto* everyone = vendor->find(kLockedKey)) {
    if (const auto* entries = everyone->as<PlistDictionary>()) take(*entries, std::nullopt);
  }
  if (const auto* users = vendor->find(kLockedForUsersKey)) {
    if (const auto* byUser = users->as<PlistDictionary>()) {
      for (const auto& [key, own] : byUser->entries) {
        const auto* uidText = std::get_if<std::string>(&key);
        const auto uid = uidText ? userOfKey(*uidText) : std::nullopt;
        const auto* entries = own.as<PlistDictionary>();
        if (uid && entries != nullptr) take(*entries, uid);
      }
    }
  }
  return locks;
}

}  // namespace tey
