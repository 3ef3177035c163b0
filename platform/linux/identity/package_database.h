// Which files the installed packages ship: the package manager's own record, behind an
// interface so that another distribution's reader can stand in for dpkg's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/guarded.h"
#include "common/text_hash.h"

namespace tey {

// The paths in a dpkg file list (/var/lib/dpkg/info/<package>.list), one per line.
std::vector<std::string_view> parseDpkgFileList(std::string_view text);

struct PackageContents {
  std::string name;
  std::vector<std::string> files;  // as the package records them
};

using PathSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Thread-safe where the implementation says so; read only while an index is built.
class PackageDatabase {
 public:
  virtual ~PackageDatabase() = default;
  // Every installed package that ships at least one of these paths, with all its files.
  virtual std::vector<PackageContents> packagesShipping(const PathSet& paths) const = 0;
  // Folders whose changes mean packages were installed or removed.
  virtual std::vector<std::string> folders() const = 0;
};

// Debian's: <infoDir>/<package>[:<arch>].list. Thread-safe. Lists that ship no desktop file
// are remembered by their inode, size and time, and not read again while those stay: an
// install rereads the few lists that matter, not all of them.
class DpkgDatabase final : public PackageDatabase {
 public:
  static constexpr std::size_t kMaxListBytes = 64u << 20;

  explicit DpkgDatabase(std::string infoDir = "/var/lib/dpkg/info");
  std::vector<PackageContents> packagesShipping(const PathSet& paths) const override;
  std::vector<std::string> folders() const override { return {infoDir_}; }

 private:
  struct Stamp {
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  std::string infoDir_;
  // The lists known to ship no desktop file.
  mutable Guarded<std::unordered_map<std::string, Stamp>> withoutDesktopFiles_;
};

}  // namespace tey
