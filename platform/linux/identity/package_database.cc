/*
 * Finds the installed packages that ship any of the wanted paths by scanning dpkg's .list files. A
 * list already known to hold no desktop file is skipped while its stamp is unchanged; the others
 * are read, parsed and compared. The scan builds that knowledge anew and swaps it in at the end,
 * so removed lists drop out of it.
 */
#include "platform/linux/identity/package_database.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "common/plist_reader.h"
#include "common/split_text.h"

namespace tey {

DpkgDatabase::DpkgDatabase(std::string infoDir) : infoDir_(std::move(infoDir)) {}

std::vector<PackageContents> DpkgDatabase::packagesShipping(const PathSet& paths) const {
  std::vector<PackageContents> found;
  if (paths.empty()) return found;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(infoDir_.c_str()), ::closedir);
  if (!dir) return found;
  constexpr std::string_view kSuffix = ".list";
  std::unordered_map<std::string, Stamp> without;
  // Works on a copy, so the file reads below run outside the guard.
  const auto known = withoutDesktopFiles_.with([](const auto& k) { return k; });
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string file = entry->d_name;
    if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) continue;
    const std::string path = infoDir_ + "/" + file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const Stamp stamp{st.st_ino, st.st_size,
                      std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    // A skipped list is not compared with the paths at all, so the shortcut relies on callers
    // asking for paths that end in ".desktop".
    if (const auto it = known.find(file); it != known.end() && it->second == stamp) {
      without.emplace(file, stamp);
      continue;
    }
    const auto bytes = readRegularFile(path, kMaxListBytes);
    // Not remembered either, so the next scan tries this list again.
    if (!bytes.bytes) continue;
    const auto listed = parseDpkgFileList(*bytes.bytes);
    bool ships = false;
    bool desktopFiles = false;
    for (const auto listedPath : listed) {
      ships = ships || paths.contains(listedPath);
      desktopFiles = desktopFiles || listedPath.ends_with(".desktop");
    }
    if (!desktopFiles) without.emplace(file, stamp);
    if (!ships) continue;
    // The listed paths are views into bytes, which ends with this pass of the loop, so the package
    // takes its own copies.
    PackageContents package;
    package.name = file.substr(0, file.size() - kSuffix.size());
    package.files.assign(listed.begin(), listed.end());
    found.push_back(std::move(package));
  }
  withoutDesktopFiles_.with([&](auto& k) { k = std::move(without); });
  return found;
}

std::vector<std::string_view> parseDpkgFileList(std::string_view text) {
  std::vector<std::string_view> paths;
  forEachPiece(text, '\n', [&](std::string_view line) {
    if (line.starts_with('/') && line != "/.") paths.push_back(line);
    return true;
  });
  return paths;
}

}  // namespace tey
