// The administrator's policy on Linux: the block lists in "managed.d" beside the block list
// file, read and watched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/plist_value.h"
#include "common/time_source.h"
#include "platform/linux/memory_limit.h"

namespace tey {

// "/etc/tey-filter/managed.d" for "/etc/tey-filter/blocklist.plist".
std::filesystem::path managedFolderBeside(const std::filesystem::path& blockListFile);

// No policy file is read past this, whatever the memory (the parser counts in 32 bits).
inline constexpr std::size_t kMaxPolicyFileBytes = std::size_t{1} << 30;

struct ManagedRead {
  // Each block the policy's files set, by heldKey, the later end winning (managedEnds).
  std::map<std::string, WallTime> ends;
  // Files that give no block list, each with why ("/etc/.../a.plist: <problem>").
  std::vector<std::pair<std::filesystem::path, std::string>> problems;
};

// Every "*.plist" in the folder, in the order of their names (hidden files and others are the
// tools' own: left alone). A missing folder is no policy; a file that does not parse is a
// problem and the others count. With a budget, files are taken while their sizes together stay
// within it; one that would go past it is a problem of its own, and the others still count.
// Each file is read, folded into the ends and let go before the next.
ManagedRead readManagedFolder(const std::filesystem::path& folder,
                              std::optional<PolicyBudget> budget = std::nullopt);

// Watches the folder for files added, changed, moved or removed, and its parent for the folder
// itself coming or going. Not thread-safe: one owner polls it.
class ManagedFolderWatcher {
 public:
  explicit ManagedFolderWatcher(std::filesystem::path folder);
  ~ManagedFolderWatcher();
  ManagedFolderWatcher(const ManagedFolderWatcher&) = delete;
  ManagedFolderWatcher& operator=(const ManagedFolderWatcher&) = delete;

  bool ok() const { return fd_ >= 0 && parentWatch_ >= 0; }
  int fd() const { return fd_; }
  // Drains pending events; true when the folder may now hold something else.
  bool changed();

 private:
  void watchFolder();

  std::filesystem::path folder_;
  int fd_ = -1;
  int parentWatch_ = -1;
  int folderWatch_ = -1;
};

}  // namespace tey
