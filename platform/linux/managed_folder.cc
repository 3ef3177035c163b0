/*
 * Gathers the policies of a folder of .plist files into one result, with a list of the files that
 * could not be used, and tells through inotify when that folder may have changed. Reading and
 * watching share no state: the watcher reports only that something happened, not which file, so
 * the whole folder has to be read again after it.
 */
#include "platform/linux/managed_folder.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "companion/managed_policy.h"
#include "platform/linux/config_file.h"
#include "platform/linux/memory_limit.h"

namespace tey {

std::filesystem::path managedFolderBeside(const std::filesystem::path& blockListFile) {
  const auto folder = blockListFile.parent_path();
  return (folder.empty() ? std::filesystem::path(".") : folder) / kManagedFolderName;
}

// A file that fails adds a problem and the others still count. A missing folder gives an empty
// result without a problem.
ManagedRead readManagedFolder(const std::filesystem::path& folder,
                              std::optional<PolicyBudget> budget) {
  ManagedRead out;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.starts_with('.') || it->path().extension() != ".plist") continue;
    files.push_back(it->path());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    out.problems.emplace_back(folder, "cannot be read: " + error.message());
  }
  // Directory order is arbitrary; sorted, the same files always get the same share of the budget.
  std::sort(files.begin(), files.end());
  std::uint64_t taken = 0;
  for (const auto& file : files) {
    std::size_t maxBytes = kMaxPolicyFileBytes;
    if (budget) {
      const std::uint64_t left = budget->bytes > taken ? budget->bytes - taken : 0;
      std::error_code sized;
      const auto size = std::filesystem::file_size(file, sized);
      // A file that does not fit takes nothing from the budget, so a smaller one after it still
      // can: with 10 MiB for files of 6, 5 and 3, the second is refused (4 left) and the third is
      // read.
      if (!sized && size > left) {
        out.problems.emplace_back(
            file, "is " + mebibytesText(size) + " (" + std::to_string(size) +
                      " bytes), more than the filter's memory allows for it: policy files may "
                      "hold " +
                      mebibytesText(budget->bytes) + " together (" + budget->basis + ")" +
                      (taken > 0 ? ", and the files before it leave " + mebibytesText(left)
                                 : std::string()));
        continue;
      }
      // The size may change before the read, so the read itself is also held to what is left.
      maxBytes = static_cast<std::size_t>(std::min<std::uint64_t>(left, maxBytes));
      if (!sized) taken += size;
    }
    auto read = readConfigFile(file, maxBytes);
    if (read.vendorConfiguration) {
      addManagedEnds(out.ends, std::move(*read.vendorConfiguration));
    } else {
      out.problems.emplace_back(file, std::move(read.problem));
    }
  }
  return out;
}

ManagedFolderWatcher::ManagedFolderWatcher(std::filesystem::path folder)
    : folder_(std::move(folder)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  const auto parent =
      folder_.parent_path().empty() ? std::filesystem::path(".") : folder_.parent_path();
  parentWatch_ = ::inotify_add_watch(
      fd_, parent.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
  // Watched after the parent, so that a folder made in between still shows up as an event there.
  watchFolder();
}

ManagedFolderWatcher::~ManagedFolderWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

void ManagedFolderWatcher::watchFolder() {
  // Only writes that ended count: a file closed after writing, moved in or out, or removed.
  folderWatch_ = ::inotify_add_watch(fd_, folder_.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

// Empties the queue without blocking, so one call answers for all events waiting; false when
// inotify could not be set up.
bool ManagedFolderWatcher::changed() {
  bool changed = false;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Tested first because an overflow event has watch descriptor -1, which is also folderWatch_
      // while no folder is watched.
      if (event->mask & IN_Q_OVERFLOW) {
        changed = true;
      } else if (event->wd == parentWatch_) {
        // Only the folder's own name in its parent matters.
        if (event->len > 0 && folder_.filename() == event->name) {
          changed = true;
          // A watch follows the inode, not the path, so a folder created anew under this name
          // needs its own.
          watchFolder();
        }
      } else if (event->wd == folderWatch_) {
        changed = true;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) folderWatch_ = -1;
      }
    }
  }
  return changed;
}

}  // namespace tey
