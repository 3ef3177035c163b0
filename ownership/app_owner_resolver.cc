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

std::optional<std::string> AppOwnerResolver::bundleIdentifier(std::string_view bundlePath) {
  struct Hit {
    bool found = false;
    std::optional<std::string> identifier;
  };
  auto hit = bundleIDs_.with([&](const Map& map) {
    const auto entry = map.find(bundlePath);
    return entry == map.end() ? Hit{} : Hit{true, entry->second};
  });
  if (hit.found) return std::move(hit.identifier);

  std::string file(bundlePath);
  file += "/Contents/Info.plist";
  auto identifier = identifierIn(files_->readDictionary(file));

  bundleIDs_.with([&](Map& map) {
    if (map.size() > kMaxEntriesBeforeClear) map.clear();
    map.insert_or_assign(std::string(bundlePath), identifier);
  });
  return identifier;
}

std::size_t AppOwnerResolver::size() const {
  return bundleIDs_.with([](const Map& map) { return map.size(); });
}

}  // namespace tey
