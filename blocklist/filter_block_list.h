// The record of blocked applications and when each block ends, read from the vendor
// configuration, with the product's own and the system's applications exempt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/plist_value.h"
#include "common/text_hash.h"
#include "common/time_source.h"

namespace tey {

// Bundle identifier -> end of its block, in seconds since 1970. Lookups take a string_view.
using ExpiryMap = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// One user's blocks, by uid: "blockedForUsers" beside "blocked" maps a uid, written as decimal
// text, to that user's own block list. A filter that knows only "blocked" leaves it untouched.
using UserExpiryMap = std::unordered_map<std::uint32_t, ExpiryMap>;

// The uid a "blockedForUsers" key names: decimal digits only, below 2^32 - 1 (the kernel's
// "no uid"). Not "0": root's processes are never under a user's block.
std::optional<std::uint32_t> userOfKey(std::string_view key);

// An immutable value: the map is never changed once built and is shared between copies, so
// copying a list (or its map) out of a lock costs one reference count.
class FilterBlockList {
 public:
  // The one shared list without entries; created once, safely on concurrent first use.
  static const FilterBlockList& empty();

  // Never fails: anything unusable reads as `empty`, an unusable entry is skipped.
  static FilterBlockList fromVendorConfiguration(const std::optional<PlistDictionary>& vendor);

  explicit FilterBlockList(ExpiryMap expiry, bool guardsUserPrograms = false,
                           UserExpiryMap users = {});

  // The blocks for everyone.
  const std::shared_ptr<const ExpiryMap>& expiry() const { return expiry_; }
  // The blocks for one user alone, on top of everyone's; null when the user has none.
  const ExpiryMap* forUser(std::uint32_t uid) const {
    if (!users_) return nullptr;
    const auto found = users_->byUid.find(uid);
    return found == users_->byUid.end() ? nullptr : &found->second;
  }
  // Every user's own blocks.
  const UserExpiryMap& users() const;
  bool hasUserBlocks() const { return users_ && !users_->byUid.empty(); }
  // Keys of "blockedForUsers" that name no user, skipped, for the host to report.
  const std::vector<std::string>& unusableUsers() const;
  // An administrator's policy ("blockUserWritablePrograms" true): while any block runs, a
  // program its user could have written gets no network.
  bool guardsUserPrograms() const { return guardsUserPrograms_; }
  // Every entry, everyone's and each user's.
  std::size_t size() const;

  friend bool operator==(const FilterBlockList& a, const FilterBlockList& b);

 private:
  explicit FilterBlockList(std::shared_ptr<const ExpiryMap> expiry);
  struct Users {
    UserExpiryMap byUid;
    std::vector<std::string> unusable;
  };
  std::shared_ptr<const ExpiryMap> expiry_;
  // Null while no user has a block of their own: a copy of the list then costs what it did.
  std::shared_ptr<const Users> users_;
  bool guardsUserPrograms_ = false;
};

// The end that counts for id: everyone's, or user's own (in own) where that ends later. user is
// whose own it is; nothing when everyone's counts. Allocates nothing.
struct BlockEnd {
  double end = 0;  // seconds since 1970
  std::optional<std::uint32_t> user;
};
std::optional<BlockEnd> blockEndOf(std::string_view id, const ExpiryMap& everyone,
                                   const ExpiryMap* own, std::optional<std::uint32_t> user);

// The same IDs with the same ends.
bool sameEnds(const ExpiryMap& a, const ExpiryMap& b);

bool isOwnProduct(std::string_view bundleIdentifier);
bool isSystemLocation(std::string_view bundlePath);

// Allocates nothing. Exemptions first; then blocked while the stored expiry lies after now.
bool isBlocked(std::optional<std::string_view> bundleIdentifier, std::string_view bundlePath,
               const ExpiryMap& expiry, WallTime now);

}  // namespace tey
