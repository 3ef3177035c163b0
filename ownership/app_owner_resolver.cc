/*
 * Answers a bundle path from two layers of memory before reading its Info.plist. A path in the
 * first map is answered without touching the disk, so a changed file goes unnoticed until that map
 * is emptied. After a miss, a matching stamp in the second map spares the read and the parse. The
 * answer, absent or not, then goes into the first map.
 */
#include "ownership/app_owner_resolver.h"

namespace tey {
namespace {

std::optional<std::string> identifierIn(const std::optional<PlistDictionary>& info) {
  if (!info) return std::nullopt;
  const PlistValue* value = info->find("CFBundleIdentifier");
  if (value == nullptr) return std::nullopt;
  const auto* text = value->as<std::string>();
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

AppOwnerResolver::AppOwnerResolver(std::shared_ptr<const InfoPlistReader> files)
    : files_(std::move(files)) {}

bool AppOwnerResolver::bundleIdentifierInto(std::string_view bundlePath, std::string& out) {
  enum class Hit { miss, absent, present };
  // A stored empty optional is a remembered failure; taking it for a miss would read the file
  // again on every call.
  const Hit hit = bundleIDs_.with([&](const Map& map) {
    const auto entry = map.find(bundlePath);
    if (entry == map.end()) return Hit::miss;
    if (!entry->second) return Hit::absent;
    out.assign(*entry->second);
    return Hit::present;
  });
  if (hit != Hit::miss) return hit == Hit::present;

  std::string file(bundlePath);
  file += "/Contents/Info.plist";
  // Stamped before the read: a change during it leaves another stamp, so the next answer reads.
  const auto stamp = files_->stamp(file);
  std::optional<std::string> identifier;
  const bool known = stamp && stamped_.with([&](const StampMap& files) {
    const auto entry = files.find(file);
    if (entry == files.end() || !(entry->second.stamp == *stamp)) return false;
    identifier = entry->second.identifier;
    return true;
  });
  if (!known) {
    identifier = identifierIn(files_->readDictionary(file));
    if (stamp) {
      stamped_.with([&](StampMap& files) {
        if (files.size() >= kMaxStampedFiles) files.clear();
        files.insert_or_assign(file, Stamped{*stamp, identifier});
      });
    }
  }
  // Copied before the move below gives the string away; out stays untouched when there is no
  // identifier.
  if (identifier) out.assign(*identifier);
  const bool present = identifier.has_value();

  bundleIDs_.with([&](Map& map) {
    // Strictly greater: at 512 entries one more still fits, and the store after the 513th leaves
    // 1.
    if (map.size() > kMaxEntriesBeforeClear) map.clear();
    map.insert_or_assign(std::string(bundlePath), std::move(identifier));
  });
  return present;
}

std::optional<std::string> AppOwnerResolver::bundleIdentifier(std::string_view bundlePath) {
  std::string identifier;
  if (!bundleIdentifierInto(bundlePath, identifier)) return std::nullopt;
  return identifier;
}

std::size_t AppOwnerResolver::size() const {
  return bundleIDs_.with([](const Map& map) { return map.size(); });
}

}  // namespace tey
