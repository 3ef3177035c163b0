#include "platform/linux/config_file.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/expected.h"
#include "common/plist_reader.h"
#include "common/plist_writer.h"
#include "companion/managed_policy.h"
#include "platform/linux/managed_folder.h"

namespace tey {

namespace {

// What stands at a path that gave no regular file, as a person would say it.
ConfigRead unreadable(const std::filesystem::path& path, const FileBytes& file,
                      std::size_t maxBytes) {
  struct stat link {};
  switch (file.error) {
    case FileReadError::missing: {
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(path, error);
        return {std::nullopt, "is a symbolic link to " + (error ? "a path" : target.string()) +
                                  ", which does not exist"};
      }
      ConfigRead read{std::nullopt, "does not exist"};
      read.absent = true;
      return read;
    }
    case FileReadError::notRegular: {
      struct stat target {};
      const bool known = ::stat(path.c_str(), &target) == 0;
      if (known && S_ISDIR(target.st_mode)) return {std::nullopt, "is a directory"};
      if (known && S_ISFIFO(target.st_mode)) return {std::nullopt, "is a named pipe"};
      if (known && S_ISSOCK(target.st_mode)) return {std::nullopt, "is a socket"};
      if (known && (S_ISCHR(target.st_mode) || S_ISBLK(target.st_mode))) {
        return {std::nullopt, "is a device"};
      }
      return {std::nullopt, "is not a regular file"};
    }
    case FileReadError::tooLarge:
      return {std::nullopt, "is larger than " + std::to_string(maxBytes >> 20) + " MiB"};
    case FileReadError::unreadable:
      break;
  }
  return {std::nullopt, Failure{"cannot be read", file.errorNumber}.text()};
}

ConfigRead configFromFile(const std::filesystem::path& path, FileBytes file,
                          std::size_t maxBytes = kMaxConfigBytes) {
  if (!file.bytes) return unreadable(path, file, maxBytes);
  if (file.bytes->empty()) return {std::nullopt, "is empty"};
  auto parsed = parsePropertyListWithReason(*file.bytes);
  if (!parsed) return {std::nullopt, std::move(parsed).takeFailure().what};
  auto* dictionary = std::get_if<PlistDictionary>(&parsed->value);
  if (dictionary == nullptr) return {std::nullopt, "does not hold a dictionary at its top level"};
  return {std::move(*dictionary), ""};
}

}  // namespace

namespace {

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> stampOfFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<FileStamp> stampOfOpenFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stampOf(st);
}

ConfigRead readConfigFile(const std::filesystem::path& path, std::size_t maxBytes) {
  return configFromFile(path, readRegularFile(path.string(), maxBytes), maxBytes);
}

Expected<void> editConfigFile(const std::filesystem::path& path, const ConfigEdit& edit,
                              bool absentIsEmpty, const AbsentHolds& absentHolds,
                              std::optional<FileStamp>* written) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const auto name = path.filename().string();
  const auto lockPath = folder / ("." + name + ".lock");
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return Failure::fromErrno("cannot open the lock file " + lockPath.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // and with it the lock
  } closeLock{lock};
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return Failure::fromErrno("cannot lock " + lockPath.string());
  }

  // Only nothing at the path is an empty list to start from; whatever else cannot be read whole
  // (a dangling link too) holds blocks that a new file would lose.
  auto read = configFromFile(path, readRegularFile(path.string(), kMaxConfigBytes));
  PlistDictionary vendor;
  auto held = read.absent && absentHolds ? absentHolds() : std::nullopt;
  if (held) {
    vendor = std::move(*held);
  } else if (!read.absent || !absentIsEmpty) {
    if (!read.vendorConfiguration) {
      return Failure{
          path.string() + " " + read.problem + "; it is left as it is, and nothing was changed", 0};
    }
    vendor = std::move(*read.vendorConfiguration);
  }
  if (auto refused = edit(vendor)) return Failure{std::move(*refused), 0};

  // Users' own blocks are theirs to see: the list is root's alone, however it was made before.
  auto done = replaceFile(path, xmlPropertyList(PlistValue(std::move(vendor))), 0600);
  // Still under the lock: no other editor's file can stand at the path yet.
  if (written) *written = done.ok() ? stampOfFile(path) : std::nullopt;
  return done;
}

Expected<void> replaceFile(const std::filesystem::path& path, const std::string& bytes,
                           mode_t mode) {
  const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const std::string name = path.filename().string();
  std::string temp = (folder / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Failure::fromErrno("cannot make a temporary file in " + folder.string());
  std::optional<Failure> failure;
  std::size_t written = 0;
  while (!failure && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = Failure::fromErrno("cannot write " + temp);
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  if (!failure && ::fchmod(fd, mode) != 0)
    failure = Failure::fromErrno("cannot set the mode of " + temp);
  if (!failure && ::fsync(fd) != 0) failure = Failure::fromErrno("cannot flush " + temp);
  if (::close(fd) != 0 && !failure) failure = Failure::fromErrno("cannot close " + temp);
  if (!failure && ::rename(temp.c_str(), path.c_str()) != 0) {
    failure = Failure::fromErrno("cannot replace " + path.string());
  }
  if (failure) {
    ::unlink(temp.c_str());
    return std::move(*failure);
  }
  // The rename itself lasts once the folder is on disk.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                      IN_MODIFY | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR;
constexpr std::uint32_t kParentEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;

std::filesystem::path folderOf(const std::filesystem::path& file) {
  auto folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

ConfigFileWatcher::ConfigFileWatcher(std::filesystem::path file) : file_(std::move(file)) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  rewatch();
  // The file as it stands once the watch does is the first change to read: whatever an owner
  // read before the watch, a write in between is not lost.
  changed_ = ok();
}

ConfigFileWatcher::~ConfigFileWatcher() {
  if (fd_ >= 0) ::close(fd_);
}

void ConfigFileWatcher::rewatch() {
  for (const auto& [watch, followed] : watches_) ::inotify_rm_watch(fd_, watch);
  watches_.clear();
  if (parentWatch_ >= 0) ::inotify_rm_watch(fd_, parentWatch_);
  const auto folder = folderOf(file_);
  // The folder's parent tells when the folder itself is made again.
  parentWatch_ = ::inotify_add_watch(fd_, folderOf(folder).c_str(), kParentEvents);
  const auto follow = [&](const std::filesystem::path& path) {
    if (const int watch = ::inotify_add_watch(fd_, folderOf(path).c_str(), kFileEvents);
        watch >= 0 && !watches_.contains(watch)) {
      watches_[watch] = {folderOf(path), path.filename().string()};
    }
  };
  follow(file_);
  std::error_code error;
  target_ = std::filesystem::weakly_canonical(file_, error);
  if (error) target_.clear();
  if (!target_.empty()) follow(target_);
}

bool ConfigFileWatcher::fileChanged() {
  const std::string folderName = folderOf(file_).filename().string();
  const std::string fileName = file_.filename().string();
  bool relinked = false;  // the link, or a folder on the way, changed: where does it lead now?
  bool gone = false;      // a watched folder went: watch whatever stands at its path
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        changed_ = gone = true;  // events were lost: read again, but only a settled file
        continue;
      }
      if (event->wd == parentWatch_) {
        if (event->len != 0 && folderName == event->name) changed_ = gone = true;
        continue;
      }
      const auto followed = watches_.find(event->wd);
      if (followed == watches_.end()) continue;
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        changed_ = gone = true;
        continue;
      }
      if (event->len == 0) continue;
      const std::string name = event->name;
      const bool isFile = followed->second.folder == folderOf(file_) && name == fileName;
      if (!isFile && name != followed->second.name) continue;
      changed_ = true;
      relinked = relinked || isFile;
      // Truncating and writing report a modification, as does a file just made; closing
      // after writing, or a whole file (or a link, or a folder) moved in or taken away, ends the
      // write. A folder made there is never written: it is what stands there now.
      const bool made = (event->mask & IN_CREATE) != 0 && (event->mask & IN_ISDIR) == 0 &&
                        !std::filesystem::is_symlink(followed->second.folder / name);
      writing_ = (event->mask & IN_MODIFY) != 0 || made;
    }
  }
  if (gone) {
    rewatch();
  } else if (relinked) {
    std::error_code error;
    if (std::filesystem::weakly_canonical(file_, error) != target_) rewatch();
  }
  return changed_ && !writing_;
}

std::optional<ConfigRead> ConfigFileWatcher::readSettled() {
  busy_ = false;
  if (!changed_ || writing_) return std::nullopt;
  changed_ = false;
  ConfigRead read;
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    read = readConfigFile(file_);  // gone or unreadable: say why
  } else {
    // A read lease is granted only while nobody has the file open for writing, and a writer
    // that opens it meanwhile waits until the lease is given back: what is read is a whole
    // file. Where leases are not to be had, the events below still catch most overlaps.
    const int leased = ::fcntl(fd, F_SETLEASE, F_RDLCK);
    if (leased != 0 && (errno == EAGAIN || errno == EBUSY)) {
      // Open for writing: a write under way, or one whose close is still being completed
      // (its event may already have come). Look again shortly.
      ::close(fd);
      changed_ = true;
      busy_ = true;
      return std::nullopt;
    }
    // The file its writer just wrote and told us of is not read: what it holds is known.
    const auto stamp = stampOfOpenFile(fd);
    auto known = expected_.with([&](std::optional<Expected>& expected) {
      std::optional<PlistDictionary> configuration;
      if (expected && stamp && expected->stamp == *stamp) {
        configuration = expected->configuration;
      } else {
        expected.reset();
      }
      return configuration;
    });
    if (known) {
      read.vendorConfiguration = std::move(known);
    } else {
      read = configFromFile(file_, readOpenFile(fd, kMaxConfigBytes));
    }
    if (leased == 0) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::close(fd);
  }
  // Any event for the file while it was read means a write overlapped the read.
  fileChanged();
  if (changed_) return std::nullopt;
  return read;
}

void ConfigFileWatcher::expect(FileStamp stamp, PlistDictionary configuration) const {
  expected_.with([&](std::optional<Expected>& expected) {
    expected = Expected{stamp, std::move(configuration)};
  });
}

ConfigFollower::ConfigFollower(std::filesystem::path file,
                               std::function<void(std::optional<PlistDictionary>)> onChange,
                               std::function<void(const std::string&, bool)> onProblem,
                               std::optional<ManagedFollowing> managed, FollowedFrom from)
    : watcher_(std::move(file)),
      managed_(std::move(managed)),
      readWhole_(from == FollowedFrom::listReadWhole),
      standingIn_(from == FollowedFrom::standIn) {
  // A read of a large list may outlast a stop: what it finds then is told to no one.
  onChange_ = [this, told = std::move(onChange)](std::optional<PlistDictionary> configuration) {
    if (!enterCallback()) return;
    told(std::move(configuration));
    leaveCallback();
  };
  onProblem_ = [this, told = std::move(onProblem)](const std::string& problem, bool kept) {
    if (!enterCallback()) return;
    told(problem, kept);
    leaveCallback();
  };
  if (managed_) {
    managed_->onProblem = [this, told = std::move(managed_->onProblem)](
                              const std::filesystem::path& file, const std::string& problem) {
      if (!enterCallback()) return;
      told(file, problem);
      leaveCallback();
    };
    managedWatcher_ = std::make_unique<ManagedFolderWatcher>(managed_->folder);
  }
  if (managed_ && managed_->initialFile) {
    // Not read from the file: a policy that changes while the file still gives no list merges
    // into it.
    file_ = std::move(managed_->initialFile);
    fileKept_ = true;
  }
  if (managed_ && managed_->initial) {
    managedEnds_ = managed_->initial;
    managedShown_.with([&](auto& shown) { shown = managedEnds_; });
  }
  // A writer that opens the file while we hold a read lease makes the kernel signal SIGIO,
  // whose default ends the process. We give the lease back within one read: ignore it.
  ::signal(SIGIO, SIG_IGN);
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  done_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher_.ok() && stop_ >= 0 && done_ >= 0) {
    thread_ = std::thread([this] {
      run();
      const std::uint64_t one = 1;
      while (::write(done_, &one, sizeof(one)) < 0 && errno == EINTR) {
      }
    });
  }
}

ConfigFollower::~ConfigFollower() {
  if (thread_.joinable()) {
    if (!stop(std::chrono::milliseconds(0))) thread_.join();
  }
  for (const int fd : {stop_, done_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ConfigFollower::enterCallback() {
  // Paired with stop(): either it sees this call under way, or this call sees it stopped.
  calling_.store(true);
  if (!closed_.load()) return true;
  leaveCallback();
  return false;
}

void ConfigFollower::leaveCallback() {
  calling_.store(false);
  calling_.notify_all();
}

bool ConfigFollower::stop(std::chrono::milliseconds within) {
  closed_.store(true);
  calling_.wait(true);
  if (!thread_.joinable()) return true;
  const std::uint64_t one = 1;
  while (::write(stop_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  pollfd done{done_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&done, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return false;
  }
  thread_.join();
  return true;
}

std::optional<std::string> ConfigFollower::problem() const {
  return keptFor_.with([](const auto& problem) { return problem; });
}

std::shared_ptr<const std::map<std::string, WallTime>> ConfigFollower::managedInForce() const {
  return managedShown_.with([](const auto& shown) { return shown; });
}

bool ConfigFollower::watchingManaged() const {
  return managedWatcher_ != nullptr && managedWatcher_->ok();
}

bool ConfigFollower::readManaged() {
  auto read = readManagedFolder(managed_->folder, managed_->budget);
  std::map<std::filesystem::path, std::string> problems(read.problems.begin(), read.problems.end());
  for (const auto& [file, problem] : problems) {
    if (const auto old = managedProblems_.find(file);
        old == managedProblems_.end() || old->second != problem) {
      managed_->onProblem(file, problem);
    }
  }
  managedProblems_ = std::move(problems);
  if (read.ends == *managedEnds_) return false;
  // Shown once handed on: while the file cannot be read and nothing of it was kept, the new
  // policy waits for it, and what is enforced meanwhile is the old one.
  managedEnds_ = std::make_shared<const std::map<std::string, WallTime>>(std::move(read.ends));
  return true;
}

void ConfigFollower::run() {
  pollfd fds[3] = {{stop_, POLLIN, 0},
                   {watcher_.fd(), POLLIN, 0},
                   {watchingManaged() ? managedWatcher_->fd() : -1, POLLIN, 0}};
  int timeout = 0;  // the first round reads the file as it stands, without waiting
  bool first = true;
  bool haveFile = false;     // the file has been read once: there is something to hand on
  bool policyWaits = false;  // a policy changed with nothing of the file kept to merge it into
  bool readWhole = readWhole_.load();  // a list has been read whole from it
  // Without a policy the read is handed on as it is, and nothing is kept.
  const auto handOn = [&](std::optional<PlistDictionary> file) {
    // Before it is enforced: an edit that comes meanwhile merges the policy it goes with.
    managedShown_.with([&](auto& shown) { shown = managedEnds_; });
    if (managedEnds_->empty()) {
      file_.reset();
      fileKept_ = false;
      onChange_(std::move(file));
    } else {
      file_ = file;
      fileKept_ = true;
      onChange_(withManagedBlocks(std::move(file).value_or(PlistDictionary{}), *managedEnds_));
    }
    // A long list read and replaced leaves freed pages behind: give them back.
    ::malloc_trim(0);
  };
  for (;;) {
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      onProblem_(
          Failure::fromErrno("cannot wait for changes; its later changes are not followed").text(),
          false);
      return;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) return;
    timeout = -1;
    if (managed_ && ((watchingManaged() && managedWatcher_->changed()) || first) && readManaged() &&
        haveFile) {
      // The policy alone changed: merged into the file as kept, or, where nothing was kept,
      // into the file read again (settled, as any read of it).
      if (fileKept_) {
        handOn(file_);
      } else {
        policyWaits = true;
        watcher_.readAgain();
      }
    }
    first = false;
    // Read until a read stands; while a write is under way its end is another event.
    while (watcher_.fileChanged()) {
      auto read = watcher_.readSettled();
      if (read) {
        haveFile = true;
        // A file that breaks is a store gone wrong, not a decision to lift every block: the last
        // list read whole stays in force. So does it for a file removed once one was read:
        // removing is the first step of most breakages (rm, then mkdir; an editor that deletes
        // and writes anew), and lifting every block, locks included, on the way would undo
        // them all. Only a list written whole changes what is enforced (an empty one lifts
        // everything). Before any list was read, no file is no list: a first start.
        const bool broken = !read->problem.empty() && (!read->absent || readWhole);
        // Nor does a file still missing lift the blocks that stand in for it; it is not broken
        // either: an edit starts from them.
        const bool standIn = read->absent && standingIn_.load();
        keptFor_.with([&](auto& kept) {
          kept = broken ? std::optional<std::string>(read->problem) : std::nullopt;
        });
        if (read->problem != fileProblem_) {
          fileProblem_ = read->problem;
          onProblem_(read->problem, broken || standIn);
        }
        // A policy that changes meanwhile merges into the list kept with it. Where none was
        // kept (there was no policy, and no copy of a long list is kept for nothing), the
        // owner's configuration in force is the file's as last read whole, and the policy
        // merges into that; without the owner's copy it waits for the file to read whole.
        if (broken || standIn) {
          if (policyWaits && managed_ && managed_->inForce) {
            policyWaits = false;
            handOn(managed_->inForce());
          }
          continue;
        }
        policyWaits = false;
        readWhole = readWhole || read->problem.empty();
        readWhole_.store(readWhole);
        if (read->problem.empty()) standingIn_.store(false);
        handOn(std::move(read->vendorConfiguration));
      } else if (watcher_.busy()) {
        timeout = 5;  // a writer still holds the file open
        break;
      }
    }
  }
}

}  // namespace tey
