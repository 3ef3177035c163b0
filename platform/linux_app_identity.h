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
#include "platform/desktop_index.h"

namespace tey {

struct LinuxIdentityOptions {
  std::vector<std::string> dataDirs;    // XDG data folders holding applications/
  std::vector<std::string> searchPath;  // for bare program names in desktop files
  std::string bundleRoot = "/";         // where Info.plist files of bundles are read

  // XDG_DATA_HOME and XDG_DATA_DIRS (or their defaults), the users' own data folders, the
  // Flatpak and snap exports; PATH and the usual program folders.
  static LinuxIdentityOptions fromEnvironment();
};

// Thread-safe. Answers are kept per process (pid and start time) and checked on every call
// against the process's cgroup and executable, which an exec or a move changes, and against
// the desktop index, which an install changes.
class LinuxAppIdentifier final : public ProcessIdentifier {
 public:
  static constexpr std::size_t kMaxCachedProcesses = 4096;

  explicit LinuxAppIdentifier(LinuxIdentityOptions options);

  std::shared_ptr<const ProcessIdentity> identify(std::int32_t pid) const override;
  // Without the cache: every source read again.
  std::shared_ptr<const ProcessIdentity> identifyAfresh(std::int32_t pid) const;

 private:
  // What tells one process, and one state of it, from another.
  struct Probe {
    std::uint64_t startTime = 0;
    std::string cgroupFile;
    std::string executable;
    bool operator==(const Probe&) const = default;
  };
  struct Entry {
    Probe probe;
    std::uint64_t generation;
    std::shared_ptr<const ProcessIdentity> identity;
  };

  std::optional<Probe> probe(std::int32_t pid) const;
  std::shared_ptr<const ProcessIdentity> resolve(std::int32_t pid, const Probe& probe) const;

  std::string ownExecutable_;
  mutable DesktopIndex desktops_;
  const std::shared_ptr<AppOwnerResolver> bundles_;
  mutable Guarded<std::unordered_map<std::int32_t, Entry>> cache_;
};

}  // namespace tey
