// The vendor configuration kept in a property-list file, and following that file's changes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/expected.h"
#include "common/guarded.h"
#include "common/plist_value.h"
#include "common/time_source.h"
#include "ownership/process_layer.h"
#include "platform/linux/memory_limit.h"

namespace tey {

inline constexpr std::size_t kMaxConfigBytes = 64 << 20;

struct ConfigRead {
  std::optional<PlistDictionary> vendorConfiguration;
  // Why the file gives no configuration, as its state ("is a directory", "is a symbolic link to
  // /x, which does not exist", "is empty"); empty when it does.
  std::string problem;
  bool absent = false;  // nothing at all stands at the path: no file, no link
};

// The stamp of the file at path, or of the one open as fd (one stat); nothing when it cannot be
// looked at.
std::optional<FileStamp> stampOfFile(const std::filesystem::path& path);
std::optional<FileStamp> stampOfOpenFile(int fd);

// A top-level dictionary is the vendor configuration; anything else is absent, with a reason.
ConfigRead readConfigFile(const std::filesystem::path& path,
                          std::size_t maxBytes = kMaxConfigBytes);

// Changes the configuration file safely against concurrent editors and readers: an exclusive
// lock on a lock file beside it, then read (a missing file reads as empty), edit, write a
// temporary file in the same folder, fsync it and rename it over the old one, so that a reader
// sees the old file or the new one, never a part. The edit answers a reason to give up, and then
// nothing is written. Every other key stays as it was; the file is written as XML, readable by
// its owner alone (0600: it holds users' own blocks). A file that
// cannot be read whole (a dangling link included: only nothing at the path is an empty list) is
// never written over; without absentIsEmpty, nor is nothing at the path (a list read from it is
// still in force, and a new file would lose it).
// absentHolds: what nothing at the path holds instead (the blocks a filter enforces in place of
// a missing file): the edit starts from it, so the new file keeps them. written, when given,
// gets the stamp of the file written, taken before the lock is let go (nothing where it could
// not be taken).
using ConfigEdit = std::function<std::optional<std::string>(PlistDictionary&)>;
using AbsentHolds = std::function<std::optional<PlistDictionary>()>;
Expected<void> editConfigFile(const std::filesystem::path& path, const ConfigEdit& edit,
                              bool absentIsEmpty = true, const AbsentHolds& absentHolds = {},
                              std::optional<FileStamp>* written = nullptr);

// Replaces path with bytes in one step (a file beside it, flushed, renamed over it): a reader
// sees the old file or the new one, and a crash leaves one of them.
Expected<void> replaceFile(const std::filesystem::path& path, const std::string& bytes,
                           mode_t mode = 0644);

// Watches the folder of one file, so that a file replaced by rename is followed as well as one
// written in place, removed or created again. Where the path is a symlink, the folder of its
// target is watched too, and watched anew when the link is pointed elsewhere; a folder removed
// or renamed away is watched again once one stands at its path (its parent is watched for
// that). Only finished writes count: a file closed after
// writing, or moved into place; and a read that a write overlapped is thrown away, so a file
// rewritten in place, however fast, is never taken half-written. Not thread-safe: one owner
// polls it.
class ConfigFileWatcher {
 public:
  explicit ConfigFileWatcher(std::filesystem::path file);
  ~ConfigFileWatcher();
  ConfigFileWatcher(const ConfigFileWatcher&) = delete;
  ConfigFileWatcher& operator=(const ConfigFileWatcher&) = delete;

  bool ok() const { return fd_ >= 0 && !watches_.empty(); }
  int fd() const { return fd_; }
  // Drains pending events; true when the file may now hold something else.
  bool fileChanged();
  // After fileChanged(): the file read whole while nobody wrote it, or nothing while a write
  // is under way or one overlapped the read (its end is a later change).
  std::optional<ConfigRead> readSettled();
  // After readSettled() gave nothing: the file was open for writing; ask again shortly.
  bool busy() const { return busy_; }
  // Has the file read again at the next settled read, as if it had changed.
  void readAgain() { changed_ = true; }
  // The file with this stamp holds configuration (its writer knows it, having just written it):
  // a settled read that finds the file so takes configuration and reads nothing. Kept until a
  // read finds another file. Thread-safe.
  void expect(FileStamp stamp, PlistDictionary configuration) const;

 private:
  // Where the path leads now: the watches follow it.
  void rewatch();

  std::filesystem::path file_;
  int fd_ = -1;
  struct Followed {
    std::filesystem::path folder;
    std::string name;  // the file's, or its target's
  };
  std::unordered_map<int, Followed> watches_;
  int parentWatch_ = -1;          // the folder's own parent
  std::filesystem::path target_;  // the resolved file at the last rewatch
  bool changed_ = false;
  bool writing_ = false;  // a write of the file began and has not finished
  bool busy_ = false;
  struct Expected {
    FileStamp stamp;
    PlistDictionary configuration;
  };
  mutable Guarded<std::optional<Expected>> expected_;
};

// Follows the configuration file on a thread of its own, so that reading and comparing a large
// list never holds up the thread that decides connections. onChange runs on that thread for
// each settled change, and once at the start for the file as it is then (so a change between
// the owner's first read and the watch is not lost). A file that cannot be read or parsed, or
// that is removed once one was read, hands nothing on: the last configuration read whole stays
// in force until the file is good again; before any was read, a missing file is none. onProblem
// runs whenever the file's problem changes: with lastGoodKept when the last configuration stays in
// force for it, and with an empty problem once the file reads whole again. Both are called from
// one thread at a time. The thread ends when this is destroyed.
class ManagedFolderWatcher;

// An administrator's policy followed with the file: the block lists of a folder beside it.
struct ManagedFollowing {
  std::filesystem::path folder;
  // Once for each file that gives no block list (and again once it has a new problem).
  std::function<void(const std::filesystem::path& file, const std::string& problem)> onProblem;
  // How many bytes of policy files to take on (none: no bound but the parser's).
  std::optional<PolicyBudget> budget = {};
  // The policy's blocks as the owner read them before following: in force from the start.
  std::shared_ptr<const std::map<std::string, WallTime>> initial = {};
  // The file's part of what the owner put in force at the start (its list as the owner read it,
  // or the blocks of its state standing in for it), without the policy: a policy that changes
  // before the file reads whole here merges into it.
  std::optional<PlistDictionary> initialFile = {};
  // The configuration in force, for a policy that changes while the file cannot be read and
  // nothing of it is kept here (there was no policy): the owner's copy of the file's list as
  // last handed on. Without it, such a policy waits for the file to read whole.
  std::function<std::optional<PlistDictionary>()> inForce = {};
};

// What the owner's own read at the start put in force of the file: nothing (a first start, or a
// file that gave no list), the list read whole from it, or blocks of the owner's standing in for
// a file that gave none.
enum class FollowedFrom { nothing, listReadWhole, standIn };

class ConfigFollower {
 public:
  // from: what the start put in force. After a list read whole, a file removed is a list lost;
  // a stand-in stays while the file is missing (or broken), and the first list read whole
  // replaces it.
  // With managed, each configuration handed on carries the policy's blocks too (the later end
  // winning), and a change of the folder's files is a change of the configuration; a policy
  // block holds even where the file gives no configuration.
  ConfigFollower(std::filesystem::path file,
                 std::function<void(std::optional<PlistDictionary>)> onChange,
                 std::function<void(const std::string& problem, bool lastGoodKept)> onProblem,
                 std::optional<ManagedFollowing> managed = std::nullopt,
                 FollowedFrom from = FollowedFrom::nothing);
  ~ConfigFollower();
  ConfigFollower(const ConfigFollower&) = delete;
  ConfigFollower& operator=(const ConfigFollower&) = delete;

  bool watching() const { return watcher_.ok(); }
  // The file as its owner just wrote it (see ConfigFileWatcher::expect): that change is followed
  // without reading the file again. Thread-safe.
  void expect(FileStamp stamp, PlistDictionary configuration) const {
    watcher_.expect(stamp, std::move(configuration));
  }
  // Whether a list has been read whole from the file: from then on, a file removed is one that
  // lost its list, not an empty one. Thread-safe.
  bool readWhole() const { return readWhole_.load(); }
  // Whether the owner's stand-in for a missing file is still in force. Thread-safe.
  bool standingIn() const { return standingIn_.load(); }
  // Whether the policy's folder is followed (false without one).
  bool watchingManaged() const;
  // Why the file cannot be read while the last configuration read whole stays in force in its
  // place; nothing while the file is good (or removed). Thread-safe.
  std::optional<std::string> problem() const;

  // Ends the following: no callback starts once this returns (one under way is waited for).
  // A read under way is waited for up to `within`; false when it goes on, and then this must
  // not be destroyed: its owner is ending the process and leaves the thread to end with it.
  bool stop(std::chrono::milliseconds within);
  // The blocks the policy sets, as last handed on with the file (by heldKey): a policy read while
  // the file cannot be read, and nothing of it was kept, is not in force yet. Safe from any
  // thread.
  std::shared_ptr<const std::map<std::string, WallTime>> managedInForce() const;

 private:
  void run();
  // Around each callback: false once stopped, and the callback is then skipped.
  bool enterCallback();
  void leaveCallback();
  // Reads the policy's folder again: whether its blocks changed.
  bool readManaged();

  ConfigFileWatcher watcher_;
  std::optional<ManagedFollowing> managed_;
  std::unique_ptr<ManagedFolderWatcher> managedWatcher_;
  std::shared_ptr<const std::map<std::string, WallTime>> managedEnds_ =
      std::make_shared<const std::map<std::string, WallTime>>();
  // The same, for other threads.
  Guarded<std::shared_ptr<const std::map<std::string, WallTime>>> managedShown_{managedEnds_};
  // The file's configuration as last read whole, kept only while a policy is merged into it: a
  // change of the policy alone is merged into this one, also while the file cannot be read.
  std::optional<PlistDictionary> file_;
  bool fileKept_ = false;
  std::string fileProblem_;  // as last said to onProblem
  Guarded<std::optional<std::string>> keptFor_;
  std::atomic<bool> readWhole_{false};
  std::atomic<bool> standingIn_{false};
  std::map<std::filesystem::path, std::string> managedProblems_;
  std::function<void(std::optional<PlistDictionary>)> onChange_;
  std::function<void(const std::string&, bool)> onProblem_;
  int stop_ = -1;  // an eventfd that ends the thread
  int done_ = -1;  // an eventfd the thread writes as it ends
  std::atomic<bool> closed_{false};
  std::atomic<bool> calling_{false};
  std::thread thread_;
};

}  // namespace tey
