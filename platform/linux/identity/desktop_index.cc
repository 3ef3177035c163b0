#include "platform/linux/identity/desktop_index.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/plist_reader.h"
#include "ownership/linux_app_id.h"

namespace tey {
namespace {

constexpr std::size_t kMaxDesktopFileBytes = 256 * 1024;
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

}  // namespace

DesktopIndex::DesktopIndex(std::vector<std::string> dataDirs, std::vector<std::string> searchPath)
    : dataDirs_(std::move(dataDirs)),
      searchPath_(std::move(searchPath)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  auto first = build();
  snapshot_.with([&](std::shared_ptr<const Snapshot>& s) { s = std::move(first); });
}

DesktopIndex::~DesktopIndex() {
  if (inotify_ >= 0) ::close(inotify_);
}

std::string DesktopIndex::resolveProgram(const std::string& program) const {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) {
    return program.front() == '/' ? realPath(program) : std::string();
  }
  for (const auto& dir : searchPath_) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return realPath(candidate);
  }
  return {};
}

std::shared_ptr<const DesktopIndex::Snapshot> DesktopIndex::build() {
  namespace fs = std::filesystem;
  auto next = std::make_shared<Snapshot>();
  const auto watch = [&](const fs::path& dir) {
    if (inotify_ >= 0) ::inotify_add_watch(inotify_, dir.c_str(), kChanges | IN_ONLYDIR);
  };
  for (const auto& dataDir : dataDirs_) {
    const fs::path root = fs::path(dataDir) / "applications";
    std::error_code error;
    if (!fs::is_directory(root, error)) {
      watch(dataDir);  // so that the folder's creation is seen
      continue;
    }
    watch(root);
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      if (it->is_directory(error)) {
        watch(it->path());
        continue;
      }
      const auto id = desktopFileId(it->path().lexically_relative(root).string());
      if (!id || !it->is_regular_file(error)) continue;
      const auto bytes = readRegularFile(it->path().string(), kMaxDesktopFileBytes);
      if (!bytes.bytes) continue;
      const auto entry = parseDesktopEntry(*bytes.bytes);
      next->ids.insert(*id);
      if (!entry) continue;
      for (const auto* program : {&entry->tryExec, &entry->program}) {
        if (isSharedProgram(*program)) continue;
        const auto real = resolveProgram(*program);
        if (real.empty() || isSharedProgram(real)) continue;
        auto& ids = next->byProgram[real];
        if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
      }
    }
  }
  return next;
}

void DesktopIndex::refresh() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t due = nextCheck_.load(std::memory_order_relaxed);
  // One thread reads the events when they are due; the others use the snapshot meanwhile.
  const bool check = now >= due && nextCheck_.compare_exchange_strong(
                                       due, now + std::chrono::nanoseconds(kCheckEvery).count());
  if (inotify_ >= 0 && check) {
    // Drain the events; any at all means the folders changed since the last build.
    alignas(inotify_event) char events[4096];
    bool changed = false;
    while (::read(inotify_, events, sizeof(events)) > 0) changed = true;
    if (changed) {
      MutexLock lock(rebuilding_);
      auto next = build();
      snapshot_.with([&](std::shared_ptr<const Snapshot>& s) { s = std::move(next); });
      generation_.fetch_add(1, std::memory_order_release);
    }
  }
}

std::shared_ptr<const DesktopIndex::Snapshot> DesktopIndex::current() {
  refresh();
  return snapshot_.with([](const std::shared_ptr<const Snapshot>& s) { return s; });
}

std::vector<std::string> DesktopIndex::idsForExecutable(std::string_view realPath) {
  const auto snapshot = current();
  const auto found = snapshot->byProgram.find(realPath);
  if (found == snapshot->byProgram.end()) return {};
  return found->second;
}

bool DesktopIndex::hasId(std::string_view id) { return current()->ids.contains(id); }

std::uint64_t DesktopIndex::generation() {
  refresh();
  return generation_.load(std::memory_order_acquire);
}

std::size_t DesktopIndex::size() { return current()->ids.size(); }

}  // namespace tey
