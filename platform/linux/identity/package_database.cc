#include "platform/linux/identity/package_database.h"

#include <dirent.h>

#include <memory>

#include "common/plist_reader.h"
#include "ownership/linux_app_id.h"

namespace tey {

DpkgDatabase::DpkgDatabase(std::string infoDir) : infoDir_(std::move(infoDir)) {}

std::vector<PackageContents> DpkgDatabase::packagesShipping(const PathSet& paths) const {
  std::vector<PackageContents> found;
  if (paths.empty()) return found;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(infoDir_.c_str()), ::closedir);
  if (!dir) return found;
  constexpr std::string_view kSuffix = ".list";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view file = entry->d_name;
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
    const auto bytes = readRegularFile(infoDir_ + "/" + std::string(file), kMaxListBytes);
    if (!bytes.bytes) continue;
    const auto listed = parseDpkgFileList(*bytes.bytes);
    bool ships = false;
    for (const auto path : listed) {
      if (paths.contains(path)) {
        ships = true;
        break;
      }
    }
    if (!ships) continue;
    PackageContents package;
    package.name = std::string(file.substr(0, file.size() - kSuffix.size()));
    package.files.assign(listed.begin(), listed.end());
    found.push_back(std::move(package));
  }
  return found;
}

}  // namespace tey
