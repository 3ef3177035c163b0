/*
 * Turns a property-list file into a dictionary or a short reason, and uses inotify on the file's
 * folder to tell when reading it again is worthwhile. The two parts share no state: fileChanged()
 * only reports, and the owner then calls readConfigFile itself.
 */
#include "platform/config_file.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/plist_reader.h"

namespace tey {

ConfigRead readConfigFile(const std::filesystem::path& path) {
  auto file = readRegularFile(path.string(), kMaxConfigBytes);
  if (!file.bytes) {
    switch (file.error) {
      case FileReadError::missing:
        return {std::nullopt, "does not exist"};
      case FileReadError::notRegular:
        return {std::nullopt, "is not a regular file"};
      case FileReadError::tooLarge:
        return {std::nullopt, "is larger than 64 MiB"};
      case FileReadError::unreadable:
        return {std::nullopt, std::string("cannot be read: ") + std::strerror(errno)};
    }
  }
  auto parsed = parsePropertyListWithReason(*file.bytes);
  if (!parsed.value) return {std::nullopt, std::move(parsed.problem)};
  auto* dictionary = std::get_if<PlistDictionary>(&parsed.value->value);
  if (dictionary == nullptr) return {std::nullopt, "does not hold a dictionary at its top level"};
  return {std::move(*dictionary), ""};
}

ConfigFileWatcher::ConfigFileWatcher(std::filesystem::path file) : file_(std::move(file)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  auto folder = file_.parent_path();
  // A bare name such as "vendor.plist" has an empty parent path, which inotify cannot watch.
  if (folder.empty()) folder = ".";
  watch_ = ::inotify_add_watch(fd_, folder.c_str(),
                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
}

ConfigFileWatcher::~ConfigFileWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

bool ConfigFileWatcher::fileChanged() {
  const std::string name = file_.filename().string();
  bool changed = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    // The descriptor is non-blocking, so read returns -1 once the queue is empty; otherwise this
    // loop would hang.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) changed = true;
      // An overflow event carries no name and means events were lost, perhaps this file's, so it
      // counts as a change.
      if (event->mask & IN_Q_OVERFLOW) changed = true;
      // len includes the name's null padding, so this lands on the next event.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return changed;
}

}  // namespace tey
