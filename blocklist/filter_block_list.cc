/*
 * Turns the vendor configuration into an immutable list of block ends and answers whether an
 * application is blocked at a given time. Reading keeps one map for everyone and one per user, and
 * sets aside the keys that name no user. It consults no clock, so past ends are kept; only
 * isBlocked compares an end with the time. Lists share their maps through pointers to const, which
 * comparison uses as a shortcut before it looks at entries.
 */
#include "blocklist/filter_block_list.h"

#include <array>
#include <cmath>

#include "blocklist/list_keys.h"
namespace tey {
namespace {

// The exact ID and the prefix with its dot are tested apart, so com.pelmo.tey.filter is the
// product's own and com.pelmo.teyx is not.
constexpr std::string_view kOwnProduct = "com.pelmo.tey";
constexpr std::string_view kOwnProductPrefix = "com.pelmo.tey.";
// Each ends in a slash, so the prefix test matches neither /usr itself nor a sibling such as
// /usrlocal.
constexpr std::array<std::string_view, 5> kSystemLocations = {"/System/Library/", "/Library/Apple/",
                                                              "/usr/", "/bin/", "/sbin/"};

// A number object as the host's configuration gives it; booleans are numbers 1 and 0 there.
std::optional<double> numberValue(const PlistValue& value) {
  if (const auto* i = value.as<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* r = value.as<double>()) return *r;
  if (const auto* b = value.as<bool>()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

// One block list dictionary: ID -> end. Unusable entries are skipped.
ExpiryMap expiryOf(const PlistDictionary& entries) {
  ExpiryMap expiry;
  expiry.reserve(entries.size());
  for (const auto& [key, value] : entries.entries) {
    // std::get throws on a key that is not text, so callers check allKeysAreText before they come
    // here.
    const auto& identifier = std::get<std::string>(key);
    if (identifier.empty()) continue;
    const auto seconds = numberValue(value);
    // An infinite end would never pass, and NaN would make two readings of one configuration
    // compare unequal.
    if (!seconds || !std::isfinite(*seconds)) continue;
    expiry.insert_or_assign(identifier, *seconds);
  }
  return expiry;
}

}  // namespace

std::optional<std::uint32_t> userOfKey(std::string_view key) {
  // At most ten digits come through, so the value stays below 10^10 and cannot overflow 64 bits.
  // Leading zeros are accepted: "01000" is 1000 too, so two different keys can name one user.
  if (key.empty() || key.size() > 10) return std::nullopt;
  std::uint64_t uid = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (uid == 0 || uid >= 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

FilterBlockList::FilterBlockList(std::shared_ptr<const ExpiryMap> expiry)
    : expiry_(std::move(expiry)) {}

const UserExpiryMap& FilterBlockList::users() const {
  static const UserExpiryMap none;
  return users_ ? users_->byUid : none;
}

const std::vector<std::string>& FilterBlockList::unusableUsers() const {
  static const std::vector<std::string> none;
  return users_ ? users_->unusable : none;
}

std::size_t FilterBlockList::size() const {
  std::size_t total = expiry_->size();
  for (const auto& [uid, expiry] : users()) total += expiry.size();
  return total;
}

const FilterBlockList& FilterBlockList::empty() {
  static const FilterBlockList instance(std::make_shared<const ExpiryMap>());
  return instance;
}

// Not make_shared: the reference count changes with every snapshot, and sharing a cache line with
// the map's header would make every concurrent lookup miss it.
FilterBlockList::FilterBlockList(ExpiryMap expiry, bool guardsUserPrograms, UserExpiryMap users)
    : expiry_(std::shared_ptr<const ExpiryMap>(new ExpiryMap(std::move(expiry)))),
      users_(users.empty() ? nullptr : std::make_shared<const Users>(Users{std::move(users), {}})),
      guardsUserPrograms_(guardsUserPrograms) {}

FilterBlockList FilterBlockList::fromVendorConfiguration(
    const std::optional<PlistDictionary>& vendor) {
  if (!vendor || vendor->empty()) return empty();
  const PlistValue* guard = vendor->find(kBlockUserWritableProgramsKey);
  // True, integer 1 and real 1.0 turn the policy on. Text gives no number, and an empty optional
  // never equals 1.0.
  const bool guardsUserPrograms = guard != nullptr && numberValue(*guard) == 1.0;
  ExpiryMap expiry;
  const PlistValue* blocked = vendor->find(kBlockedKey);
  const auto* entries = blocked ? blocked->as<PlistDictionary>() : nullptr;
  // One key that is not text drops the whole section, not that entry alone.
  if (entries != nullptr && entries->allKeysAreText()) expiry = expiryOf(*entries);

  UserExpiryMap users;
  std::vector<std::string> unusable;
  const PlistValue* forUsers = vendor->find(kBlockedForUsersKey);
  const auto* sections = forUsers ? forUsers->as<PlistDictionary>() : nullptr;
  if (sections != nullptr && sections->allKeysAreText()) {
    for (const auto& [key, value] : sections->entries) {
      const auto& name = std::get<std::string>(key);
      const auto uid = userOfKey(name);
      const auto* section = value.as<PlistDictionary>();
      if (!uid || section == nullptr || !section->allKeysAreText()) {
        unusable.push_back(name);
        continue;
      }
      auto own = expiryOf(*section);
      if (own.empty()) continue;
      // A repeated uid: the last section counts, as the last entry of a repeated ID does.
      users.insert_or_assign(*uid, std::move(own));
    }
  }
  // Falls back to the shared instance when there is nothing to hold, so no new map is allocated.
  // Unusable keys alone are enough for a list of its own, since unusableUsers has to return them.
  if (expiry.empty() && users.empty() && unusable.empty() && !guardsUserPrograms) return empty();
  FilterBlockList list(std::move(expiry), guardsUserPrograms);
  if (!users.empty() || !unusable.empty()) {
    // Set directly because the public constructor has no place for the unusable keys.
    list.users_ = std::make_shared<const Users>(Users{std::move(users), std::move(unusable)});
  }
  return list;
}

bool operator==(const FilterBlockList& a, const FilterBlockList& b) {
  if (a.guardsUserPrograms_ != b.guardsUserPrograms_) return false;
  if (a.expiry_ != b.expiry_ && !sameEnds(*a.expiry_, *b.expiry_)) return false;
  // Also true when both are null. The unusable keys take no part in the comparison.
  if (a.users_ == b.users_) return true;
  const auto& mine = a.users();
  const auto& theirs = b.users();
  if (mine.size() != theirs.size()) return false;
  for (const auto& [uid, expiry] : mine) {
    const auto found = theirs.find(uid);
    if (found == theirs.end() || !sameEnds(expiry, found->second)) return false;
  }
  return true;
}

std::optional<BlockEnd> blockEndOf(std::string_view id, const ExpiryMap& everyone,
                                   const ExpiryMap* own, std::optional<std::uint32_t> user) {
  std::optional<BlockEnd> found;
  if (const auto it = everyone.find(id); it != everyone.end()) found = BlockEnd{it->second, {}};
  if (own != nullptr) {
    // Strictly later: with 9 for everyone, an own end of 9 or 7 leaves everyone's to count, and 12
    // gives {12, user}.
    if (const auto it = own->find(id); it != own->end() && (!found || it->second > found->end)) {
      found = BlockEnd{it->second, user};
    }
  }
  return found;
}

bool sameEnds(const ExpiryMap& a, const ExpiryMap& b) {
  // Keys are unique, so with equal sizes it is enough to find each of a's entries in b; b cannot
  // hold an extra one.
  if (a.size() != b.size()) return false;
  for (const auto& [identifier, seconds] : a) {
    const auto found = b.find(identifier);
    if (found == b.end() || !(found->second == seconds)) return false;
  }
  return true;
}

bool isOwnProduct(std::string_view bundleIdentifier) {
  return bundleIdentifier == kOwnProduct || bundleIdentifier.starts_with(kOwnProductPrefix);
}

bool isSystemLocation(std::string_view bundlePath) {
  for (const auto prefix : kSystemLocations) {
    if (bundlePath.starts_with(prefix)) return true;
  }
  return false;
}

bool isBlocked(std::optional<std::string_view> bundleIdentifier, std::string_view bundlePath,
               const ExpiryMap& expiry, WallTime now) {
  if (!bundleIdentifier) return false;
  if (isOwnProduct(*bundleIdentifier)) return false;
  if (isSystemLocation(bundlePath)) return false;
  if (expiry.empty()) return false;
  const auto found = expiry.find(*bundleIdentifier);
  if (found == expiry.end()) return false;
  // An end equal to now is already over.
  return found->second > secondsSince1970(now);
}

}  // namespace tey
