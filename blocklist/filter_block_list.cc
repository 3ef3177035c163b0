#include "blocklist/filter_block_list.h"

#include <array>
#include <cmath>

namespace tey {
namespace {

constexpr std::string_view kOwnProduct = "com.pelmo.tey";
constexpr std::string_view kOwnProductPrefix = "com.pelmo.tey.";
constexpr std::array<std::string_view, 5> kSystemLocations = {"/System/Library/", "/Library/Apple/",
                                                              "/usr/", "/bin/", "/sbin/"};

// A number object as the host's configuration gives it; booleans are numbers 1 and 0 there.
std::optional<double> numberValue(const PlistValue& value) {
  if (const auto* i = value.as<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* r = value.as<double>()) return *r;
  if (const auto* b = value.as<bool>()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

}  // namespace

const FilterBlockList& FilterBlockList::empty() {
  static const FilterBlockList instance(std::make_shared<const ExpiryMap>());
  return instance;
}

// Not make_shared: the reference count changes with every snapshot, and sharing a cache line with
// the map's header would make every concurrent lookup miss it.
FilterBlockList::FilterBlockList(ExpiryMap expiry, bool guardsUserPrograms)
    : expiry_(std::shared_ptr<const ExpiryMap>(new ExpiryMap(std::move(expiry)))),
      guardsUserPrograms_(guardsUserPrograms) {}

FilterBlockList FilterBlockList::fromVendorConfiguration(
    const std::optional<PlistDictionary>& vendor) {
  if (!vendor || vendor->empty()) return empty();
  const PlistValue* guard = vendor->find("blockUserWritablePrograms");
  const bool guardsUserPrograms = guard != nullptr && numberValue(*guard) == 1.0;
  const PlistValue* blocked = vendor->find("blocked");
  if (blocked == nullptr) return empty();
  const auto* entries = blocked->as<PlistDictionary>();
  if (entries == nullptr || !entries->allKeysAreText()) return empty();

  ExpiryMap expiry;
  expiry.reserve(entries->size());
  for (const auto& [key, value] : entries->entries) {
    const auto& identifier = std::get<std::string>(key);
    if (identifier.empty()) continue;
    const auto seconds = numberValue(value);
    if (!seconds || !std::isfinite(*seconds)) continue;
    expiry.insert_or_assign(identifier, *seconds);
  }
  return FilterBlockList(std::move(expiry), guardsUserPrograms);
}

bool operator==(const FilterBlockList& a, const FilterBlockList& b) {
  if (a.guardsUserPrograms_ != b.guardsUserPrograms_) return false;
  if (a.expiry_ == b.expiry_) return true;
  if (a.expiry_->size() != b.expiry_->size()) return false;
  for (const auto& [identifier, seconds] : *a.expiry_) {
    const auto found = b.expiry_->find(identifier);
    if (found == b.expiry_->end() || !(found->second == seconds)) return false;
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
  return found->second > secondsSince1970(now);
}

}  // namespace tey
