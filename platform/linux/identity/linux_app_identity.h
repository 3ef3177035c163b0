// Which application a Linux process is: every application ID its Flatpak sandbox, snap,
// systemd unit, desktop file, AppImage or application bundle gives, and its executable.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/guarded.h"
#include "ownership/app_owner_resolver.h"
#include "ownership/process_identity.h"
#include "platform/linux/identity/desktop_index.h"
#include "platform/linux/identity/package_database.h"
#include "platform/linux/identity/program_files.h"

namespace tey {

struct LinuxIdentityOptions {
  std::vector<std::string> dataDirs;    // XDG data folders holding applications/
  std::vector<std::string> searchPath;  // for bare program names in desktop files
  std::string bundleRoot = "/";         // where Info.plist files of bundles are read
  // The package manager's file lists; none where it has none.
  std::shared_ptr<const PackageDatabase> packages;

  // XDG_DATA_HOME and XDG_DATA_DIRS (or their defaults), the users' own data folders, the
  // Flatpak and snap exports; PATH and the usual program folders; dpkg's database if present.
  static LinuxIdentityOptions fromEnvironment();
};

// Thread-safe. What a program file is (the installed program it is a copy of, its build ID) is
// kept by the file (device, inode, change time, size) for the desktop index it was found with:
// a file replaced at its path, a copy elsewhere or an install is found afresh, and a new process
// of a known program reads nothing of it. Answers are kept per process and checked on every call
// against the process's cgroup and executable, which a move or an exec changes, and against the
// desktop index, which an install changes. Each kept answer holds the process's cgroup file open: a
// read through it fails once that process has ended, so a pid used again is never taken for the
// process that had it (the kernel's own per-process identity, cheaper than reading the start time).
//
// A process carries the application IDs (not the executable's) of its ancestors within its own
// cgroup: a browser's network helper counts as the browser, while a command run in a terminal
// tab's own scope does not count as the terminal. An answer that inherited is kept while the
// parent lives in the same cgroup; the parent's kept file tells.
class LinuxAppIdentifier final : public ProcessIdentifier {
 public:
  // Each kept answer holds one descriptor.
  static constexpr std::size_t kMaxCachedProcesses = 1024;
  // How far up the ancestry is followed.
  static constexpr int kMaxAncestors = 32;
  static constexpr std::size_t kMaxCommandLineBytes = 64 * 1024;
  static constexpr std::size_t kMaxBundlePrograms = 4096;
  // Bundles learned for one build ID; more are not taken.
  static constexpr std::size_t kMaxBundlesPerProgram = 16;
  // Program files kept (a few hundred bytes each); emptied whole when full.
  static constexpr std::size_t kMaxPrograms = 4096;

  explicit LinuxAppIdentifier(LinuxIdentityOptions options);

  std::shared_ptr<const ProcessIdentity> identify(std::int32_t pid) const override;
  std::uint64_t generation() const override { return desktops_.generation(); }
  // Whether the program the process runs was identified before, its file and the desktop index
  // unchanged since: one stat of its image, no read.
  bool knowsProgramOf(std::int32_t pid) const override;
  // Without the cache: every source read again.
  std::shared_ptr<const ProcessIdentity> identifyAfresh(std::int32_t pid) const;

 private:
  // What a program file is, whoever runs it and wherever it lies.
  struct ProgramKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed = 0;  // ctime, in nanoseconds: a write, chmod or rename-over moves it
    std::uint64_t size = 0;
    bool operator==(const ProgramKey&) const = default;
  };
  struct ProgramKeyHash {
    std::size_t operator()(const ProgramKey& key) const {
      return std::hash<std::uint64_t>()(key.inode * 31 + key.device) ^
             std::hash<std::int64_t>()(key.changed);
    }
  };
  struct Program {
    ProgramHead head;                // its ELF header and notes, read once
    std::vector<AppId> asInstalled;  // the installed program it is, by its file or build ID
    bool onFuse = false;             // where an AppImage's runtime mounts its programs
    std::optional<ProgramKey> key;   // the file's, where it is kept
  };
  // Whether a user could have written the program at a path: kept while the file is unchanged,
  // since then no one has written it, whatever became of its folders.
  struct ReachKey {
    ProgramKey program;
    uid_t user = 0;
    std::string path;
    bool operator==(const ReachKey&) const = default;
  };
  struct ReachKeyHash {
    std::size_t operator()(const ReachKey& key) const {
      return ProgramKeyHash()(key.program) ^ std::hash<std::string>()(key.path) ^ key.user;
    }
  };
  struct Programs {
    std::uint64_t generation = 0;
    std::unordered_map<ProgramKey, std::shared_ptr<const Program>, ProgramKeyHash> byFile;
    std::unordered_map<ReachKey, bool, ReachKeyHash> usersReach;
  };

  struct Entry {
    // The process's start in clock ticks since boot: a pid taken again by a new process starts
    // later. Kept instead of an open /proc file, which would hold a descriptor per process.
    std::uint64_t startTicks = 0;
    std::string cgroupText;
    std::string executable;
    // An exec of a new file at the same path changes it; none where the image cannot be seen.
    std::optional<ProgramKey> program;
    std::uint64_t generation;
    // The parent whose IDs this one carries, while it lives in the same cgroup.
    std::shared_ptr<const Entry> parent;
    std::shared_ptr<const ProcessIdentity> identity;
  };

  std::shared_ptr<const Entry> entryOf(std::int32_t pid, int depth) const;
  // The program the process runs: kept, or read once and kept (unless keep is false).
  // key: set to the file's, when it could be seen.
  std::shared_ptr<const Program> programOf(std::int32_t pid, bool keep,
                                           std::optional<ProgramKey>* key = nullptr) const;
  // Whether a kept answer still holds: the process and its parent unchanged, the index too.
  static bool stillHolds(const Entry& kept, std::uint64_t generation);
  // The program file the process runs now, by a stat of its image; nothing once it has ended.
  static std::optional<ProgramKey> programKeyOf(std::int32_t pid);
  static ProgramKey keyOf(const struct stat& st);
  // userCouldHaveWritten, kept for a kept program.
  bool couldHaveWritten(const Program& program, const std::string& path, uid_t user) const;
  std::shared_ptr<const ProcessIdentity> afresh(std::int32_t pid, int depth) const;
  // The process's own IDs, then those it inherits, then its executable's. settled: cleared
  // when the answer may change without an exec (read in the midst of one).
  std::shared_ptr<const ProcessIdentity> resolve(std::int32_t pid, const std::string& cgroupText,
                                                 const std::string& executable,
                                                 const std::optional<std::string>& status,
                                                 const Program& program,
                                                 const ProcessIdentity* parent,
                                                 bool* settled = nullptr) const;
  // What one resolve() reads of the process, and a function for each source of an ID.
  struct Resolution;

  std::string ownExecutable_;
  // This machine's root and whether processes here carry security labels: a process with the
  // same root as the filter's has no sandbox record, and without labels none names a snap.
  std::uint64_t ownRootDevice_ = 0;
  std::uint64_t ownRootInode_ = 0;
  bool ownRootIsSandbox_ = false;
  bool securityLabels_ = true;
  mutable DesktopIndex desktops_;
  const std::shared_ptr<AppOwnerResolver> bundles_;
  // Entries are shared, so a lookup copies one pointer out of the lock, not the texts.
  mutable Guarded<std::unordered_map<std::int32_t, std::shared_ptr<const Entry>>> cache_;
  // A bundle identifier learned for a program's build ID. A bundle a user could have written
  // teaches only that user's processes: learned from it, the ID names none of anyone else's
  // programs, nor an installed one of hers.
  struct LearnedBundle {
    std::string id;
    std::optional<uid_t> user;  // none for a bundle out of every user's reach
    bool operator==(const LearnedBundle&) const = default;
  };
  // The build IDs of bundles' programs seen running, with every bundle each was seen in:
  // bundles lie anywhere and are not indexed, so a program copied out of one is known once its
  // bundle has run. Bounded.
  mutable Guarded<std::unordered_map<std::string, std::vector<LearnedBundle>>> bundlePrograms_;
  mutable Guarded<Programs> programs_;
};

}  // namespace tey
