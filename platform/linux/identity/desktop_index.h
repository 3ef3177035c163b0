// The installed applications' desktop files, indexed by the real path of the program each one
// launches, and followed through inotify so that installs and removals count at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/guarded.h"
#include "common/text_hash.h"

namespace tey {

// Thread-safe. Lookups read an immutable snapshot; the one thread that notices a change
// builds the next snapshot while the others keep reading the last one.
class DesktopIndex {
 public:
  // The folders' events are read at most this often: an install counts within that time, and
  // a burst of lookups costs no system call each.
  static constexpr auto kCheckEvery = std::chrono::milliseconds(100);

  // dataDirs: XDG data folders, each searched below "applications/". searchPath: where a bare
  // program name in Exec= or TryExec= is looked up.
  DesktopIndex(std::vector<std::string> dataDirs, std::vector<std::string> searchPath);
  ~DesktopIndex();
  DesktopIndex(const DesktopIndex&) = delete;
  DesktopIndex& operator=(const DesktopIndex&) = delete;

  // The IDs of every desktop file whose program is this real path. Every folder counts, so a
  // file of the user's can add an ID to a program but never take the system's away.
  std::vector<std::string> idsForExecutable(std::string_view realPath);
  bool hasId(std::string_view id);
  // Changes each time the index is rebuilt; answers derived from an older index are stale.
  std::uint64_t generation();
  std::size_t size();

 private:
  struct Snapshot {
    std::unordered_map<std::string, std::vector<std::string>, TextHash, std::equal_to<>> byProgram;
    std::unordered_set<std::string, TextHash, std::equal_to<>> ids;
  };

  // Rebuilds the index when its folders' events are due and show a change.
  void refresh();
  std::shared_ptr<const Snapshot> current();
  std::shared_ptr<const Snapshot> build();
  std::string resolveProgram(const std::string& program) const;

  const std::vector<std::string> dataDirs_;
  const std::vector<std::string> searchPath_;
  int inotify_ = -1;
  std::atomic<std::int64_t> nextCheck_{0};  // steady-clock nanoseconds
  Mutex rebuilding_;
  Guarded<std::shared_ptr<const Snapshot>> snapshot_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace tey
