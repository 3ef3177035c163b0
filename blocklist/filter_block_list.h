// The record of blocked applications and when each block ends, read from the vendor
// configuration, with the product's own and the system's applications exempt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/plist_value.h"
#include "common/text_hash.h"
#include "common/time_source.h"

namespace tey {

// Bundle identifier -> end of its block, in seconds since 1970. Lookups take a string_view.
using ExpiryMap = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;

// An immutable value: the map is never changed once built and is shared between copies, so
// copying a list (or its map) out of a lock costs one reference count.
class FilterBlockList {
 public:
  // The one shared list without entries; created once, safely on concurrent first use.
  static const FilterBlockList& empty();

  // Never fails: anything unusable reads as `empty`, an unusable entry is skipped.
  static FilterBlockList fromVendorConfiguration(const std::optional<PlistDictionary>& vendor);

  explicit FilterBlockList(ExpiryMap expiry, bool guardsUserPrograms = false);

  const std::shared_ptr<const ExpiryMap>& expiry() const { return expiry_; }
  // An administrator's policy ("blockUserWritablePrograms" true): while any block runs, a
  // program its user could have written gets no network.
  bool guardsUserPrograms() const { return guardsUserPrograms_; }
  std::size_t size() const { return expiry_->size(); }

  friend bool operator==(const FilterBlockList& a, const FilterBlockList& b);

 private:
  explicit FilterBlockList(std::shared_ptr<const ExpiryMap> expiry) : expiry_(std::move(expiry)) {}
  std::shared_ptr<const ExpiryMap> expiry_;
  bool guardsUserPrograms_ = false;
};

bool isOwnProduct(std::string_view bundleIdentifier);
bool isSystemLocation(std::string_view bundlePath);

// Allocates nothing. Exemptions first; then blocked while the stored expiry lies after now.
bool isBlocked(std::optional<std::string_view> bundleIdentifier, std::string_view bundlePath,
               const ExpiryMap& expiry, WallTime now);

}  // namespace tey
