/*
 * Turns an audit token into a pid and a pid into the path of its program through /proc, and reads
 * property lists and change stamps below a root folder. Both path functions share one link lookup
 * but differ when the target fills the buffer: procPidPath returns it cut, executableOf returns an
 * empty string. No result is kept between calls, so an answer describes the moment it was asked
 * for.
 */
#include "platform/linux/identity/linux_process_layer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/plist_reader.h"

namespace tey {

std::int32_t LinuxProcessLayer::auditTokenToPid(const AuditToken& token) const {
  return static_cast<std::int32_t>(token.val[5]);
}

namespace {

// The process's program. A process whose first thread has ended shows none of its own; any
// thread still running shows it.
ssize_t readExecutableLink(std::int32_t pid, char* buffer, std::size_t size) {
  char link[64];
  if (pid == 0) {
    std::snprintf(link, sizeof(link), "/proc/self/exe");
  } else {
    std::snprintf(link, sizeof(link), "/proc/%d/exe", pid);
  }
  ssize_t n = ::readlink(link, buffer, size);
  // For pid 0 the link is the caller's own, so there is no thread list to fall back on.
  if (n > 0 || pid == 0) return n;
  std::snprintf(link, sizeof(link), "/proc/%d/task", pid);
  DIR* tasks = ::opendir(link);
  if (tasks == nullptr) return n;
  while (const dirent* task = ::readdir(tasks)) {
    // Skips "." and ".." and the first thread, whose link has just failed.
    if (task->d_name[0] == '.' || std::atoi(task->d_name) == pid) continue;
    std::snprintf(link, sizeof(link), "/proc/%d/task/%.16s/exe", pid, task->d_name);
    if ((n = ::readlink(link, buffer, size)) > 0) break;
  }
  ::closedir(tasks);
  // Without a readable thread this is still the last failed result, so callers need only test for
  // n <= 0.
  return n;
}

}  // namespace

int LinuxProcessLayer::procPidPath(std::int32_t pid, char* buffer, std::uint32_t size) const {
  if (pid <= 0) return -1;  // no process of its own: not this one
  const ssize_t n = readExecutableLink(pid, buffer, size);
  // readlink writes no terminating zero; the returned length is the only end mark.
  return n <= 0 ? -1 : static_cast<int>(n);
}

std::string executableOf(std::int32_t pid) {
  char buffer[4096];
  const ssize_t n = readExecutableLink(pid, buffer, sizeof(buffer));
  // readlink cuts silently, so a result of exactly 4096 bytes may be incomplete and is refused;
  // 4095 is the longest accepted.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buffer)) return {};
  std::string target(buffer, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

RootedInfoPlistReader::RootedInfoPlistReader(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::optional<PlistDictionary> RootedInfoPlistReader::readDictionary(
    const std::string& path) const {
  auto value = readPropertyListFile(root_ + path, kMaxInfoPlistBytes);
  if (!value) return std::nullopt;
  auto* dictionary = std::get_if<PlistDictionary>(&value->value);
  if (dictionary == nullptr) return std::nullopt;
  return std::move(*dictionary);
}

std::optional<FileStamp> RootedInfoPlistReader::stamp(const std::string& path) const {
  struct stat st {};
  if (::stat((root_ + path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // File times come from a coarse clock: a file changed in the last second may change again
  // with the same stamp.
  timespec now{};
  // Whole seconds are compared, so a difference of 1 may be only 0.1 s (10.9 to 11.0), while 2
  // means more than one second has passed. A change time in the future gives a negative difference
  // and no stamp either.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - st.st_ctim.tv_sec < 2) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace tey
