/*
 * Builds an index from installed programs to application IDs and answers lookups by path, by open
 * file and by ID. build() scans the applications folders, then follows wrappers, then adds what
 * packages ship, and last records each program's file, build ID or size; the order matters, as
 * addId keeps the first source found for an ID. Lookups go through current(), which lets refresh()
 * read the pending inotify events and swap in a new snapshot when one counts. Each swap raises the
 * generation, by which idsForFile drops its kept answers.
 */
#include "platform/linux/identity/desktop_index.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "blocklist/filter_block_list.h"
#include "common/plist_reader.h"
#include "platform/linux/identity/command_lines.h"
#include "platform/linux/identity/desktop_entries.h"
#include "platform/linux/identity/program_files.h"
#include "platform/linux/identity/user_reach.h"

namespace tey {
namespace {

constexpr std::size_t kMaxDesktopFileBytes = 256 * 1024;
// Renames are among them because a file may be written under another name and moved into place,
// and attributes because a change of mode can make an entry readable.
constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  // Fails for a path that does not exist or cannot be reached; callers take "" as "no such
  // program".
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// Adds id to a program's IDs unless it is there already (by a more direct way). Everyone's
// widens one user's: a desktop file of hers copying the system's takes nothing from the others.
void addId(std::vector<AppId>& ids, const std::string& id, IdSource source,
           std::optional<std::uint32_t> onlyFor = std::nullopt) {
  // If the ID is known for user 1000 alone, adding it for everyone lifts the limit in place,
  // keeping its rank and source; adding it for user 1001 appends a second entry.
  for (auto& known : ids) {
    if (known.id != id) continue;
    if (!known.onlyFor || known.onlyFor == onlyFor) return;
    if (!onlyFor) {
      known.onlyFor.reset();
      return;
    }
  }
  ids.push_back({id, source, 0, onlyFor});
}

// What a package ships that can be a program: executables, and jars that java runs.
bool isProgramFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 || path.ends_with(".jar");
}

}  // namespace

DesktopIndex::DesktopIndex(std::vector<std::string> dataDirs, std::vector<std::string> searchPath,
                           std::shared_ptr<const PackageDatabase> packages)
    : dataDirs_(std::move(dataDirs)),
      searchPath_(std::move(searchPath)),
      packages_(std::move(packages)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // build() requires this lock. The first snapshot is in place before the constructor ends, so
  // current() has one to give from the start. Without inotify the index still answers, but stays
  // as first built.
  MutexLock lock(rebuilding_);
  auto first = build();
  snapshot_.with([&](std::shared_ptr<const Snapshot>& s) { s = std::move(first); });
}

DesktopIndex::~DesktopIndex() {
  if (inotify_ >= 0) ::close(inotify_);
}

std::string DesktopIndex::resolveProgram(const std::string& program) const {
  if (program.empty()) return {};
  // A relative path with a slash, such as "bin/app", has no folder to start from and gives "". A
  // bare name takes the first folder of the search path that holds an executable of that name.
  if (program.find('/') != std::string::npos) {
    return program.front() == '/' ? realPath(program) : std::string();
  }
  for (const auto& dir : searchPath_) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return realPath(candidate);
  }
  return {};
}

void DesktopIndex::addWrapped(Snapshot& next, const std::string& realPath, const std::string& id,
                              std::optional<std::uint32_t> onlyFor, int depth) const {
  // Depth starts at 0 and the limit is 3, so if A execs B, B execs C and C execs D, D is still
  // added but not read. The limit also ends wrappers that exec each other in a circle.
  if (depth >= kMaxWrapperDepth) return;
  const auto script = readRegularFile(realPath, kMaxScriptBytes);
  if (!script.bytes || !script.bytes->starts_with("#!")) return;
  for (const auto& target : wrapperExecTargets(*script.bytes)) {
    if (isSharedProgram(target)) continue;
    const auto real = resolveProgram(target);
    // Tested again after links are followed: a harmless-looking name may be a link to an
    // interpreter, and the ID would then stick to all that it runs.
    if (real.empty() || real == realPath || isSharedProgram(real)) continue;
    addId(next.byProgram[real], id, IdSource::wrapper, onlyFor);
    addWrapped(next, real, id, onlyFor, depth + 1);
  }
}

void DesktopIndex::addPackaged(Snapshot& next, const PathSet& desktopFiles,
                               const std::unordered_map<std::string, std::string>& idOfFile) const {
  if (!packages_) return;
  for (const auto& package : packages_->packagesShipping(desktopFiles)) {
    // Only a package with one application says whose its other programs are.
    std::vector<std::string> ids;
    // Distinct IDs are counted, not files, so a desktop file listed by its link and its target is
    // one application. A package with two applications gives its other programs to neither.
    for (const auto& file : package.files) {
      const auto found = idOfFile.find(file);
      if (found != idOfFile.end() &&
          std::find(ids.begin(), ids.end(), found->second) == ids.end()) {
        ids.push_back(found->second);
      }
    }
    if (ids.size() != 1) continue;
    for (const auto& file : package.files) {
      // The tests on the name come before isProgramFile, which costs a stat for each file.
      if (idOfFile.contains(file) || isSharedProgram(file) || !isProgramFile(file)) continue;
      const auto real = realPath(file);
      if (!real.empty() && !isSharedProgram(real)) {
        addId(next.byProgram[real], ids.front(), IdSource::package);
      }
    }
  }
}

std::shared_ptr<const DesktopIndex::Snapshot> DesktopIndex::build() {
  namespace fs = std::filesystem;
  auto next = std::make_shared<Snapshot>();
  const auto watch = [&](const fs::path& dir) {
    // Watching a folder again gives back its existing watch, so rebuilding does not pile them up.
    // A folder that cannot be watched is still indexed.
    if (inotify_ >= 0) ::inotify_add_watch(inotify_, dir.c_str(), kChanges | IN_ONLYDIR);
  };
  // Application entries by the path of their file, for the package rule.
  PathSet desktopFiles;
  std::unordered_map<std::string, std::string> idOfFile;
  // Programs found directly, whose wrappers are followed once all are known.
  struct Direct {
    std::string program;  // its real path
    std::string id;
    std::optional<std::uint32_t> onlyFor;
  };
  std::vector<Direct> direct;
  for (const auto& dataDir : dataDirs_) {
    const fs::path root = fs::path(dataDir) / "applications";
    std::error_code error;
    if (!fs::is_directory(root, error)) {
      watch(dataDir);  // so that the folder's creation is seen
      continue;
    }
    // Watched before it is listed, so a file added during the scan is either found by it or leaves
    // an event for the next check.
    watch(root);
    // Within a folder, entries come in the order of their paths, not the file system's, so
    // that equally strong IDs keep one order on every machine.
    std::vector<fs::directory_entry> files;
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
      if (it->is_directory(error)) {
        watch(it->path());
        continue;
      }
      files.push_back(*it);
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& file : files) {
      const auto id = desktopFileId(file.path().lexically_relative(root).string());
      if (!id || !file.is_regular_file(error)) continue;
      // The blocker's own IDs are its package's to give: from a file a user could have
      // written (a desktop file in ~/.local), such an ID names nothing.
      if (isOwnProduct(*id) && !outOfUsersReach(file.path().string())) continue;
      const auto bytes = readRegularFile(file.path().string(), kMaxDesktopFileBytes);
      if (!bytes.bytes) continue;
      const auto entry = parseDesktopEntry(*bytes.bytes);
      // A file of a user's (in her home) speaks for her alone.
      const auto onlyFor = usersOwnFile(file.path().string());
      // Recorded before the entry is judged, so that hasId also knows the IDs of Flatpak and snap
      // entries, which parseDesktopEntry refuses.
      next->ids.insert(*id);
      // emplace keeps the first entry of an ID, so a folder earlier in dataDirs_ decides the name
      // and icon shown.
      if (auto menu = menuEntryOf(*bytes.bytes)) next->menu.emplace(*id, std::move(*menu));
      if (!entry) continue;
      // A package may list the link or the file it leads to, so both paths are kept for
      // addPackaged.
      for (const auto& path : {file.path().string(), realPath(file.path().string())}) {
        if (path.empty()) continue;
        desktopFiles.insert(path);
        idOfFile.emplace(path, *id);
      }
      // These point into entry, which must stay unchanged until the loop below ends. An empty
      // program resolves to "" and drops out there.
      std::vector<const std::string*> programs = {&entry->tryExec, &entry->program};
      for (const auto& action : entry->actionPrograms) programs.push_back(&action);
      for (const auto* program : programs) {
        if (isSharedProgram(*program)) continue;
        const auto real = resolveProgram(*program);
        if (real.empty() || isSharedProgram(real)) continue;
        addId(next->byProgram[real], *id, IdSource::desktopFile, onlyFor);
        direct.push_back({real, *id, onlyFor});
      }
    }
  }
  // Waits for all folders, so a program that a later desktop file names directly is not first
  // recorded as a wrapper's target. Walking this list, not byProgram, also lets addWrapped insert
  // into the map.
  for (const auto& found : direct) addWrapped(*next, found.program, found.id, found.onlyFor, 0);
  addPackaged(*next, desktopFiles, idOfFile);
  fingerprintPrograms(*next);
  // Set up once: later builds find the list filled and leave it alone, unless no folder could be
  // watched before.
  if (packages_ && inotify_ >= 0 && packageWatches_.empty()) {
    for (const auto& folder : packages_->folders()) {
      const int wd = ::inotify_add_watch(inotify_, folder.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR);
      if (wd >= 0) packageWatches_.push_back(wd);
    }
  }
  return next;
}

bool DesktopIndex::changedIn(const char* events, std::size_t size) const {
  // Events vary in length: a 16-byte header, then len bytes of name with null padding. One with
  // len 32 moves the position by 48.
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    at += sizeof(inotify_event) + event->len;
    // When the kernel's queue overflows, it reports an event with watch -1. That is in no package
    // list, so it counts as a change and the lost events are made up for by a rebuild.
    const bool package = std::find(packageWatches_.begin(), packageWatches_.end(), event->wd) !=
                         packageWatches_.end();
    // A package manager writes many files of its own; only the file lists say what it ships.
    if (!package || (event->len > 0 && std::string_view(event->name).ends_with(".list"))) {
      return true;
    }
  }
  return false;
}

void DesktopIndex::refresh() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t due = nextCheck_.load(std::memory_order_relaxed);
  // One thread reads the events when they are due; the others use the snapshot meanwhile.
  const bool check = now >= due && nextCheck_.compare_exchange_strong(
                                       due, now + std::chrono::nanoseconds(kCheckEvery).count());
  if (inotify_ < 0 || !check) return;
  // Still needed after the exchange: a build may outlast kCheckEvery, and the next thread whose
  // check is due must then wait for it.
  MutexLock lock(rebuilding_);
  // Drain the events; any that counts means the folders changed since the last build.
  alignas(inotify_event) char events[4096];
  bool changed = false;
  // The descriptor does not block, so read fails once the queue is empty. It is emptied even after
  // a change is found, or the rest would cause another rebuild. This comes before build(), so
  // changes made during the build wait for the next check.
  for (ssize_t n; (n = ::read(inotify_, events, sizeof(events))) > 0;) {
    changed = changed || changedIn(events, static_cast<std::size_t>(n));
  }
  if (!changed) return;
  auto next = build();
  snapshot_.with([&](std::shared_ptr<const Snapshot>& s) { s = std::move(next); });
  // Raised after the swap, so a caller that sees the new number through generation() also finds
  // the new snapshot.
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const DesktopIndex::Snapshot> DesktopIndex::current() {
  refresh();
  // The returned pointer keeps its snapshot alive, so a lookup can finish on it while a newer one
  // takes its place.
  return snapshot_.with([](const std::shared_ptr<const Snapshot>& s) { return s; });
}

std::vector<AppId> DesktopIndex::idsForExecutable(std::string_view realPath) {
  const auto snapshot = current();
  // The path must be resolved already: links are not followed here, and one finds nothing.
  const auto found = snapshot->byProgram.find(realPath);
  if (found == snapshot->byProgram.end()) return {};
  return found->second;
}

namespace {

std::int64_t changeTime(const struct stat& st) {
  // In nanoseconds: 5 s and 7 ns give 5,000,000,007. The change time moves with writes and with
  // changes of mode or owner, and programs cannot set it back as they can the modification time.
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace

void DesktopIndex::fingerprintPrograms(Snapshot& next) {
  for (const auto& [program, ids] : next.byProgram) {
    // O_NONBLOCK keeps the open from hanging should the path now be a FIFO.
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      next.byFile.emplace(FileKey{st.st_dev, st.st_ino}, program);
      auto head = programHeadOfFile(fd);
      if (head.buildId) {
        next.byBuildId.emplace(std::move(*head.buildId), program);
      } else if (!head.elf && static_cast<std::uint64_t>(st.st_size) <= kMaxHashedBytes) {
        // Nothing is hashed while building. A 3,000-byte script is filed under 3000, and
        // lookUpFile hashes it if a file of that size turns up; a 2 MiB jar is known by its file
        // alone.
        next.bySizeWithoutBuildId[static_cast<std::uint64_t>(st.st_size)].push_back(program);
      }
    }
    ::close(fd);
  }
}

std::vector<AppId> DesktopIndex::idsForFile(int fd, const ProgramHead* head) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto snapshot = current();
  const std::uint64_t generation = generation_.load();
  // Device and inode alone would not do: a file rewritten in place keeps both, but its change time
  // moves and the old answer no longer fits.
  const FileStamp stamp{
      {st.st_dev, st.st_ino}, static_cast<std::uint64_t>(st.st_size), changeTime(st)};
  if (auto known =
          fileAnswers_.with([&](FileAnswers& answers) -> std::optional<std::vector<AppId>> {
            if (answers.generation != generation) {
              // Replaces the whole record, so the kept hashes of installed programs go with the
              // answers.
              answers = FileAnswers{};
              answers.generation = generation;
            }
            const auto found = answers.answers.find(stamp);
            if (found == answers.answers.end()) return std::nullopt;
            return found->second;
          })) {
    return *known;
  }
  // Runs outside the fileAnswers_ lock, because it may read whole files and takes that lock
  // itself. Two threads may thus work out the same answer; the first one stored stays.
  auto ids = lookUpFile(*snapshot, fd, stamp.file, stamp.size, head);
  fileAnswers_.with([&](FileAnswers& answers) {
    if (answers.generation != generation) return;
    // A full table is emptied at once, which costs only repeated lookups. Empty answers are stored
    // too, so unknown programs are not read each time.
    if (answers.answers.size() >= 4096) answers.answers.clear();
    answers.answers.emplace(stamp, ids);
  });
  return ids;
}

std::vector<AppId> DesktopIndex::lookUpFile(const Snapshot& snapshot, int fd, const FileKey& file,
                                            std::uint64_t size, const ProgramHead* known) {
  const std::string* program = nullptr;
  ProgramHead read;
  // Reads the head when first asked and then reuses it; a file found by device and inode is never
  // read at all.
  const auto head = [&]() -> const ProgramHead& {
    if (known == nullptr) {
      read = programHeadOfFile(fd);
      known = &read;
    }
    return *known;
  };
  if (const auto same = snapshot.byFile.find(file); same != snapshot.byFile.end()) {
    program = &same->second;
  } else if (const auto& id = head().buildId) {
    const auto found = snapshot.byBuildId.find(*id);
    if (found != snapshot.byBuildId.end()) program = &found->second;
  } else if (const auto sized = snapshot.bySizeWithoutBuildId.find(size);
             !head().elf && size <= kMaxHashedBytes &&
             sized != snapshot.bySizeWithoutBuildId.end()) {
    const auto hash = contentHashOfFile(fd, kMaxHashedBytes);
    for (const auto& candidate : sized->second) {
      // Without this, a file that cannot be hashed would equal an installed one that cannot be
      // hashed either, as two empty optionals compare equal below.
      if (!hash) break;
      // The installed program's hash, kept while its file is unchanged.
      const int installed = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (installed < 0) continue;
      struct stat is {};
      std::optional<std::string> theirs;
      if (::fstat(installed, &is) == 0) {
        const FileStamp stamp{
            {is.st_dev, is.st_ino}, static_cast<std::uint64_t>(is.st_size), changeTime(is)};
        theirs = fileAnswers_.with([&](FileAnswers& answers) -> std::optional<std::string> {
          const auto kept = answers.hashes.find(candidate);
          if (kept != answers.hashes.end() && kept->second.first == stamp)
            return kept->second.second;
          return std::nullopt;
        });
        if (!theirs) {
          theirs = contentHashOfFile(installed, kMaxHashedBytes);
          if (theirs) {
            fileAnswers_.with([&](FileAnswers& answers) {
              answers.hashes.insert_or_assign(candidate, std::make_pair(stamp, *theirs));
            });
          }
        }
      }
      ::close(installed);
      if (theirs == hash) {
        // Points into the snapshot, which the caller holds until this returns.
        program = &candidate;
        break;
      }
    }
  }
  if (program == nullptr) return {};
  const auto found = snapshot.byProgram.find(*program);
  if (found == snapshot.byProgram.end()) return {};
  std::vector<AppId> ids;
  for (const auto& app : found->second) {
    if (isOwnProduct(app.id)) continue;
    // The source becomes "copy" however the ID was first tied to the program, but a limit to one
    // user is carried over.
    addId(ids, app.id, IdSource::copy, app.onlyFor);
  }
  return ids;
}

bool DesktopIndex::hasId(std::string_view id) { return current()->ids.contains(id); }

std::vector<std::pair<std::string, std::string>> DesktopIndex::applications() {
  const auto snapshot = current();
  std::vector<std::pair<std::string, std::string>> out;
  // The map is sorted by ID, and so is the list.
  for (const auto& [id, entry] : snapshot->menu) out.emplace_back(id, entry.name);
  return out;
}

std::optional<MenuEntry> DesktopIndex::menuEntry(std::string_view id) {
  const auto snapshot = current();
  const auto found = snapshot->menu.find(id);
  if (found == snapshot->menu.end()) return std::nullopt;
  return found->second;
}

std::uint64_t DesktopIndex::generation() {
  // Checks for changes first, so a caller that only compares generations still learns of an
  // install.
  refresh();
  return generation_.load(std::memory_order_acquire);
}

std::size_t DesktopIndex::size() { return current()->ids.size(); }

}  // namespace tey
