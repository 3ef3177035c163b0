// Which application a Linux process is: every application ID its Flatpak sandbox, snap,
// systemd unit, desktop file, AppImage or application bundle gives, and its executable.
#pragma once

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

// Thread-safe. Answers are kept per process and checked on every call against the process's
// cgroup and executable, which a move or an exec changes, and against the desktop index, which
// an install changes. Each kept answer holds the process's cgroup file open: a read through it
// fails once that process has ended, so a pid used again is never taken for the process that
// had it (the kernel's own per-process identity, cheaper than reading the start time).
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

  explicit LinuxAppIdentifier(LinuxIdentityOptions options);

  std::shared_ptr<const ProcessIdentity> identify(std::int32_t pid) const override;
  std::uint64_t generation() const override { return desktops_.generation(); }
  // Without the cache: every source read again.
  std::shared_ptr<const ProcessIdentity> identifyAfresh(std::int32_t pid) const;

 private:
  struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    ~OpenFile();
    const int fd;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
  };
  struct Entry {
    std::shared_ptr<const OpenFile> cgroupFile;  // shared, so a reader never meets a closed fd
    std::string cgroupText;
    std::string executable;
    std::uint64_t generation;
    // The parent whose IDs this one carries, while it lives in the same cgroup.
    std::shared_ptr<const Entry> parent;
    std::shared_ptr<const ProcessIdentity> identity;
  };

  std::shared_ptr<const Entry> entryOf(std::int32_t pid, int depth) const;
  // Whether a kept answer still holds: the process and its parent unchanged, the index too.
  static bool stillHolds(const Entry& kept, std::uint64_t generation);
  std::shared_ptr<const ProcessIdentity> afresh(std::int32_t pid, int depth) const;
  // The process's own IDs, then those it inherits, then its executable's. settled: cleared
  // when the answer may change without an exec (read in the midst of one).
  std::shared_ptr<const ProcessIdentity> resolve(std::int32_t pid, const std::string& cgroupText,
                                                 const std::string& executable,
                                                 const ProcessIdentity* parent,
                                                 bool* settled = nullptr) const;

  std::string ownExecutable_;
  mutable DesktopIndex desktops_;
  const std::shared_ptr<AppOwnerResolver> bundles_;
  // Entries are shared, so a lookup copies one pointer out of the lock, not the texts.
  mutable Guarded<std::unordered_map<std::int32_t, std::shared_ptr<const Entry>>> cache_;
  // The build IDs of bundles' programs seen running, with their bundle identifiers: bundles lie
  // anywhere and are not indexed, so a program copied out of one is known once its bundle has
  // run. Bounded.
  mutable Guarded<std::unordered_map<std::string, std::string>> bundlePrograms_;
};

}  // namespace tey
