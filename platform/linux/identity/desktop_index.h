// The installed applications' desktop files, indexed by the real path of the program each one
// launches (its Exec, TryExec and actions' programs, what a shell wrapper among them execs, and
// the programs its package ships when it is the package's one application), and followed
// through inotify so that installs and removals count at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/guarded.h"
#include "common/text_hash.h"
#include "ownership/process_identity.h"
#include "platform/linux/identity/desktop_entries.h"
#include "platform/linux/identity/package_database.h"
#include "platform/linux/identity/program_files.h"

namespace tey {

// Thread-safe. Lookups read an immutable snapshot; the one thread that notices a change
// builds the next snapshot while the others keep reading the last one.
class DesktopIndex {
 public:
  // The folders' events are read at most this often: an install counts within that time, and
  // a burst of lookups costs no system call each.
  static constexpr auto kCheckEvery = std::chrono::milliseconds(100);

  // Wrapper scripts read, and how deep one wrapper may lead to another.
  static constexpr std::size_t kMaxScriptBytes = 64 * 1024;
  static constexpr int kMaxWrapperDepth = 3;
  // A program without a build ID is matched by content up to this size: scripts and small
  // jars. Larger ones (and ELF programs, which carry their build ID) only by their file, so
  // that no lookup reads a whole large file.
  static constexpr std::uint64_t kMaxHashedBytes = 1024 * 1024;

  // dataDirs: XDG data folders, each searched below "applications/". searchPath: where a bare
  // program name in Exec= or TryExec= is looked up. packages: may be null.
  DesktopIndex(std::vector<std::string> dataDirs, std::vector<std::string> searchPath,
               std::shared_ptr<const PackageDatabase> packages = nullptr);
  ~DesktopIndex();
  DesktopIndex(const DesktopIndex&) = delete;
  DesktopIndex& operator=(const DesktopIndex&) = delete;

  // The IDs of every desktop file whose program is this real path, each with how the program
  // was tied to it (desktopFile, wrapper, package), the most direct first. Every folder counts,
  // so a file of the user's can add an ID to a program but never take the system's away; an ID
  // only a user's own files give carries her uid (AppId::onlyFor), for the caller to apply.
  std::vector<AppId> idsForExecutable(std::string_view realPath);
  // The IDs of the installed program that this open file is, wherever it lies: the same file
  // (a hard link, a bind mount), the same ELF build ID (a copy, with bytes appended or not), or
  // else the same content (a script's copy, not an ELF file; hashed only when its size is an
  // indexed one and at most kMaxHashedBytes). Each with the source "copy"; this blocker's own
  // IDs never travel so. head: what was read of the file already, so it is not read again.
  std::vector<AppId> idsForFile(int fd, const ProgramHead* head = nullptr);
  bool hasId(std::string_view id);
  // The applications menus show: ID and Name, by ID.
  std::vector<std::pair<std::string, std::string>> applications();
  // Its Name and Icon, for one that menus show.
  std::optional<MenuEntry> menuEntry(std::string_view id);
  // The real path of a program as a desktop file names it: absolute, or looked up in the
  // search path; "" when there is none.
  std::string resolveProgram(const std::string& program) const;
  // Changes each time the index is rebuilt; answers derived from an older index are stale.
  std::uint64_t generation();
  std::size_t size();

 private:
  struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileKey&) const = default;
  };
  struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const {
      return std::hash<std::uint64_t>()(key.inode * 31 + key.device);
    }
  };
  struct Snapshot {
    std::unordered_map<std::string, std::vector<AppId>, TextHash, std::equal_to<>> byProgram;
    // The installed programs' files, each by the real path byProgram knows it by.
    std::unordered_map<FileKey, std::string, FileKeyHash> byFile;
    std::unordered_map<std::string, std::string> byBuildId;
    std::unordered_map<std::uint64_t, std::vector<std::string>> bySizeWithoutBuildId;
    std::unordered_set<std::string, TextHash, std::equal_to<>> ids;
    std::map<std::string, MenuEntry, std::less<>> menu;  // those menus show, by ID
  };

  // Rebuilds the index when its folders' events are due and show a change.
  void refresh();
  std::shared_ptr<const Snapshot> current();
  std::shared_ptr<const Snapshot> build() TEY_REQUIRES(rebuilding_);
  // Adds what the shell wrapper at realPath execs, and so on down, under id.
  void addWrapped(Snapshot& next, const std::string& realPath, const std::string& id,
                  std::optional<std::uint32_t> onlyFor, int depth) const;
  void addPackaged(Snapshot& next, const PathSet& desktopFiles,
                   const std::unordered_map<std::string, std::string>& idOfFile) const;
  // Records each program of byProgram by its file, build ID or size.
  static void fingerprintPrograms(Snapshot& next);
  // The IDs idsForFile finds, for a file not yet looked at.
  std::vector<AppId> lookUpFile(const Snapshot& snapshot, int fd, const FileKey& file,
                                std::uint64_t size, const ProgramHead* head);
  // Whether a batch of inotify events shows a change that counts.
  bool changedIn(const char* events, std::size_t size) const TEY_REQUIRES(rebuilding_);

  const std::vector<std::string> dataDirs_;
  const std::vector<std::string> searchPath_;
  const std::shared_ptr<const PackageDatabase> packages_;
  int inotify_ = -1;
  // Package folders' watches, where only a package's file list changing counts.
  std::vector<int> packageWatches_ TEY_GUARDED_BY(rebuilding_);
  std::atomic<std::int64_t> nextCheck_{0};  // steady-clock nanoseconds
  Mutex rebuilding_;
  Guarded<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::uint64_t> generation_{0};
  // idsForFile's answers by file, its size and change time, for the index generation they were
  // found in; and the installed programs' content hashes, by path, size and change time.
  struct FileStamp {
    FileKey file;
    std::uint64_t size = 0;
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct FileStampHash {
    std::size_t operator()(const FileStamp& stamp) const {
      return FileKeyHash()(stamp.file) ^ std::hash<std::int64_t>()(stamp.changed);
    }
  };
  struct FileAnswers {
    std::uint64_t generation = 0;
    std::unordered_map<FileStamp, std::vector<AppId>, FileStampHash> answers;
    std::unordered_map<std::string, std::pair<FileStamp, std::string>> hashes;
  };
  Guarded<FileAnswers> fileAnswers_;
};

}  // namespace tey
