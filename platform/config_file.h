// The vendor configuration kept in a property-list file, and following that file's changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/plist_value.h"

namespace tey {

inline constexpr std::size_t kMaxConfigBytes = 64 << 20;

struct ConfigRead {
  std::optional<PlistDictionary> vendorConfiguration;
  std::string problem;  // why the file gives no configuration; empty when it does
};

// A top-level dictionary is the vendor configuration; anything else is absent, with a reason.
ConfigRead readConfigFile(const std::filesystem::path& path);

// Watches the folder of one file, so that a file replaced by rename is followed as well as one
// written in place, removed or created again. Only finished writes count: a file closed after
// writing, or moved into place. Not thread-safe: one owner polls it.
class ConfigFileWatcher {
 public:
  explicit ConfigFileWatcher(std::filesystem::path file);
  ~ConfigFileWatcher();
  ConfigFileWatcher(const ConfigFileWatcher&) = delete;
  ConfigFileWatcher& operator=(const ConfigFileWatcher&) = delete;

  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  int fd() const { return fd_; }
  // Drains pending events; true when the file may now hold something else.
  bool fileChanged();

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  int watch_ = -1;
};

}  // namespace tey
