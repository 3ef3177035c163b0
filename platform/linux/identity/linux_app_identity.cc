#include "platform/linux/identity/linux_app_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "blocklist/filter_block_list.h"
#include "common/guarded.h"
#include "common/plist_reader.h"
#include "common/split_text.h"
#include "ownership/app_bundle_path.h"
#include "ownership/process_identity.h"
#include "platform/linux/identity/command_lines.h"
#include "platform/linux/identity/desktop_entries.h"
#include "platform/linux/identity/linux_process_layer.h"
#include "platform/linux/identity/own_image.h"
#include "platform/linux/identity/process_start.h"
#include "platform/linux/identity/program_files.h"
#include "platform/linux/identity/unit_names.h"
#include "platform/linux/identity/user_reach.h"

namespace tey {
namespace {

constexpr std::size_t kMaxProcFileBytes = 64 * 1024;
constexpr std::size_t kMaxEnvironmentBytes = 1 << 20;

// A /proc file's whole text; nothing when it holds more than maxBytes or cannot be read. The
// kernel hands over all of such a file that fits in one read, so a short read is its end: no
// stat of the file, no read that only finds the end (two system calls less of four).
std::optional<std::string> readAll(int fd, std::size_t maxBytes) {
  std::string text(std::min<std::size_t>(4096, maxBytes + 1), '\0');
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
    if (done > maxBytes) return std::nullopt;
    if (n == 0 || done < text.size()) break;
    text.resize(std::min(text.size() * 2, maxBytes + 1));
  }
  text.resize(done);
  return text;
}

std::optional<std::string> readProc(std::int32_t pid, const char* name,
                                    std::size_t maxBytes = kMaxProcFileBytes) {
  // Room enough: the longest name read here, attr/apparmor/current, with a ten-digit pid takes 39
  // bytes including the terminator.
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = readAll(fd, maxBytes);
  ::close(fd);
  return text;
}

// The result is a view into environment, so that text must outlive it. The '=' right after the
// name rules out longer names: for APPDIR, "APPDIR=/tmp/x" gives "/tmp/x" while "APPDIRS=/tmp/x"
// does not match. "APPDIR=" gives an empty value, which is not the same as no value.
std::optional<std::string_view> environmentValue(std::string_view environment,
                                                 std::string_view name) {
  std::optional<std::string_view> value;
  forEachPiece(environment, '\0', [&](std::string_view entry) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
      return false;
    }
    return true;
  });
  return value;
}

// The parent whose IDs the process may carry: not init, and not beyond the walk's bound.
std::optional<std::int32_t> parentToWalk(const std::optional<std::string>& status, int depth) {
  if (depth >= LinuxAppIdentifier::kMaxAncestors || !status) return std::nullopt;
  const auto ppid = parentPidOfStatus(*status);
  if (!ppid || *ppid <= 1) return std::nullopt;
  return ppid;
}

std::int64_t changeTime(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Where the system's own programs lie: never an AppImage's mount.
bool inSystemFolders(std::string_view path) {
  return path.starts_with("/usr/") || path.starts_with("/bin/") || path.starts_with("/sbin/") ||
         path.starts_with("/lib");
}

void splitInto(const char* text, std::vector<std::string>& out) {
  if (text == nullptr) return;
  for (const auto piece : splitText(text, ':')) {
    // Relative entries are dropped, since they would depend on the filter's own working directory:
    // "/usr/bin:bin" adds just "/usr/bin".
    if (piece.front() == '/') out.emplace_back(piece);
  }
}

// The process's command line, its arguments apart; empty in the moment of an exec.
std::vector<std::string> commandLineOf(std::int32_t pid) {
  std::vector<std::string> argv;
  const auto text = readProc(pid, "cmdline", LinuxAppIdentifier::kMaxCommandLineBytes);
  if (!text) return argv;
  forEachPiece(*text, '\0', [&](std::string_view arg) {
    argv.emplace_back(arg);
    return true;
  });
  return argv;
}

// The real path of a file the process names, relative to its working folder; "" if none.
std::string realPathFor(std::int32_t pid, const std::string& path) {
  std::string full = path;
  if (full.empty()) return {};
  if (full.front() != '/') {
    std::error_code error;
    const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    if (error) return {};
    full = (cwd / full).string();
  }
  char real[PATH_MAX];
  return ::realpath(full.c_str(), real) != nullptr ? std::string(real) : std::string();
}

// The installed interpreter a program file is by its build ID (a user's copy, a memfd); the
// folders of installed programs are read once per change of the installed applications.
std::optional<std::string> installedInterpreterOf(const std::string& buildId,
                                                  std::uint64_t generation) {
  struct Known {
    std::uint64_t generation = ~std::uint64_t{0};
    std::unordered_map<std::string, std::string> byBuildId;
  };
  static Guarded<Known> known;
  return known.with([&](Known& k) -> std::optional<std::string> {
    if (k.generation != generation) {
      k.byBuildId.clear();
      k.generation = generation;
      for (const char* folder : {"/usr/bin", "/usr/local/bin"}) {
        DIR* listing = ::opendir(folder);
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
          if (!isInterpreterName(entry->d_name)) continue;
          const std::string path = std::string(folder) + "/" + entry->d_name;
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
          if (fd < 0) continue;
          if (auto id = buildIdOfFile(fd)) k.byBuildId.try_emplace(std::move(*id), path);
          ::close(fd);
        }
        ::closedir(listing);
      }
    }
    const auto found = k.byBuildId.find(buildId);
    if (found == k.byBuildId.end()) return std::nullopt;
    return found->second;
  });
}

// Whether a preload or audit library (from the environment the process started with, or
// /etc/ld.so.preload) lies where the user could have written it: code of theirs in the process.
bool preloadsUsersLibrary(std::string_view environment, uid_t user) {
  const auto usersFile = [&](std::string_view library, std::string_view searchPath) {
    if (library.empty()) return false;
    std::vector<std::string> candidates;
    if (library.find('/') != std::string_view::npos) {
      candidates.emplace_back(library);
    } else {
      // A bare name is looked up as a needed library is, LD_LIBRARY_PATH first.
      for (const auto folder : splitText(searchPath, ':')) {
        candidates.push_back(std::string(folder.empty() ? "." : folder) + "/" +
                             std::string(library));
      }
    }
    for (const auto& candidate : candidates) {
      if (::access(candidate.c_str(), F_OK) == 0 && userCouldHaveWritten(candidate, user)) {
        return true;
      }
    }
    return false;
  };
  const auto searchPath = environmentValue(environment, "LD_LIBRARY_PATH").value_or("");
  for (const std::string_view name : {"LD_PRELOAD", "LD_AUDIT"}) {
    const auto value = environmentValue(environment, name);
    if (!value) continue;
    bool users = false;
    forEachPiece(*value, name == "LD_AUDIT" ? ':' : ' ', [&](std::string_view word) {
      forEachPiece(word, ':', [&](std::string_view library) {
        users = usersFile(library, searchPath);
        return !users;
      });
      return !users;
    });
    if (users) return true;
  }
  // Root's own list: a library named there that a user can replace.
  const int fd = ::open("/etc/ld.so.preload", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto listed = readAll(fd, kMaxProcFileBytes);
  ::close(fd);
  bool users = false;
  if (listed) {
    forEachPiece(*listed, '\n', [&](std::string_view line) {
      forEachPiece(line, ' ', [&](std::string_view library) {
        users = !library.empty() && library.front() == '/' && usersFile(library, "");
        return !users;
      });
      return !users;
    });
  }
  return users;
}

// Still the process that started then. Its state does not count: a leader that ended its own
// thread (pthread_exit) shows as a zombie while its other threads work on.
bool isLive(std::int32_t pid, std::uint64_t startTicks) {
  const auto stat = readProcessStat(pid);
  return stat && stat->startTicks == startTicks;
}

}  // namespace

LinuxIdentityOptions LinuxIdentityOptions::fromEnvironment() {
  LinuxIdentityOptions options;
  auto& dirs = options.dataDirs;
  const char* home = std::getenv("HOME");
  // A variable that is set but empty counts as unset, here and for XDG_DATA_DIRS, so the defaults
  // apply.
  if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && *dataHome) {
    dirs.emplace_back(dataHome);
  } else if (home && *home) {
    dirs.push_back(std::string(home) + "/.local/share");
  }
  if (const char* dataDirs = std::getenv("XDG_DATA_DIRS"); dataDirs && *dataDirs) {
    splitInto(dataDirs, dirs);
  } else {
    dirs.insert(dirs.end(), {"/usr/local/share", "/usr/share"});
  }
  dirs.insert(dirs.end(), {"/var/lib/flatpak/exports/share", "/var/lib/snapd/desktop"});
  // The filter runs as root; the applications the users installed for themselves count too.
  std::error_code error;
  // If /home cannot be opened, error is set and the loop body never runs; a failing increment ends
  // the walk with the folders gathered so far.
  for (std::filesystem::directory_iterator it("/home", error), end; !error && it != end;
       it.increment(error)) {
    dirs.push_back(it->path().string() + "/.local/share");
    dirs.push_back(it->path().string() + "/.local/share/flatpak/exports/share");
  }
  if (std::filesystem::is_directory("/var/lib/dpkg/info", error)) {
    options.packages = std::make_shared<DpkgDatabase>();
  }
  splitInto(std::getenv("PATH"), options.searchPath);
  // These follow the entries of PATH, so a short PATH, as services often get, still leaves the
  // usual folders to search. A folder named in PATH as well appears twice.
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin",
                          "/bin", "/var/lib/flatpak/exports/bin", "/snap/bin"}) {
    options.searchPath.emplace_back(dir);
  }
  return options;
}

LinuxAppIdentifier::LinuxAppIdentifier(LinuxIdentityOptions options)
    : ownExecutable_(executableOf(0)),
      desktops_(std::move(options.dataDirs), std::move(options.searchPath),
                std::move(options.packages)),
      bundles_(std::make_shared<AppOwnerResolver>(
          std::make_shared<RootedInfoPlistReader>(options.bundleRoot))) {
  struct stat root {};
  if (::stat("/proc/self/root", &root) == 0) {
    ownRootDevice_ = root.st_dev;
    ownRootInode_ = root.st_ino;
  }
  ownRootIsSandbox_ = ::access("/.flatpak-info", F_OK) == 0;
  // Labels are the kernel's (AppArmor loaded or not), the same for every process.
  const auto self = static_cast<std::int32_t>(::getpid());
  securityLabels_ = readProc(self, "attr/apparmor/current", 4096).has_value() ||
                    readProc(self, "attr/current", 4096).has_value();
}

LinuxAppIdentifier::ProgramKey LinuxAppIdentifier::keyOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, changeTime(st), static_cast<std::uint64_t>(st.st_size)};
}

std::optional<LinuxAppIdentifier::ProgramKey> LinuxAppIdentifier::programKeyOf(std::int32_t pid) {
  char image[64];
  std::snprintf(image, sizeof(image), "/proc/%d/exe", pid);
  struct stat st {};
  if (::stat(image, &st) != 0) return std::nullopt;
  return keyOf(st);
}

std::shared_ptr<const LinuxAppIdentifier::Program> LinuxAppIdentifier::programOf(
    std::int32_t pid, bool keep, std::optional<ProgramKey>* key) const {
  const std::uint64_t generation = desktops_.generation();
  if (const auto known = keep ? programKeyOf(pid) : std::nullopt) {
    if (auto kept = programs_.with([&](const Programs& programs) -> std::shared_ptr<const Program> {
          if (programs.generation != generation) return nullptr;
          const auto found = programs.byFile.find(*known);
          return found == programs.byFile.end() ? nullptr : found->second;
        })) {
      if (key != nullptr) *key = *known;
      return kept;
    }
  }
  char image[64];
  std::snprintf(image, sizeof(image), "/proc/%d/exe", pid);
  struct stat st {};
  auto program = std::make_shared<Program>();
  // Opened (through /proc, wherever it came from: a copy, a memfd, a deleted file) and read
  // once: its head and notes.
  // One that cannot be read is known by what a stat says, as a kept answer is checked.
  const int fd = ::open(image, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (key != nullptr) *key = programKeyOf(pid);
    return program;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (key != nullptr) *key = programKeyOf(pid);
    return program;
  }
  program->head = programHeadOfFile(fd);
  program->asInstalled = desktops_.idsForFile(fd, &program->head);
  struct statfs fs {};
  program->onFuse = ::fstatfs(fd, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
  ::close(fd);
  if (key != nullptr) *key = keyOf(st);
  if (!keep) return program;
  program->key = keyOf(st);
  programs_.with([&](Programs& programs) {
    if (programs.generation != generation) {
      programs.byFile.clear();
      programs.usersReach.clear();
      programs.generation = generation;
    }
    if (programs.byFile.size() >= kMaxPrograms) programs.byFile.clear();
    programs.byFile.insert_or_assign(*program->key, program);
  });
  return program;
}

bool LinuxAppIdentifier::couldHaveWritten(const Program& program, const std::string& path,
                                          uid_t user) const {
  if (!program.key) return userCouldHaveWritten(path, user);
  ReachKey key{*program.key, user, path};
  if (const auto kept = programs_.with([&](const Programs& programs) -> std::optional<bool> {
        const auto found = programs.usersReach.find(key);
        if (found == programs.usersReach.end()) return std::nullopt;
        return found->second;
      })) {
    return *kept;
  }
  const bool answer = userCouldHaveWritten(path, user);
  programs_.with([&](Programs& programs) {
    if (programs.usersReach.size() >= kMaxPrograms) programs.usersReach.clear();
    programs.usersReach.insert_or_assign(std::move(key), answer);
  });
  return answer;
}

bool LinuxAppIdentifier::knowsProgramOf(std::int32_t pid) const {
  const auto key = programKeyOf(pid);
  if (!key) return false;
  const std::uint64_t generation = desktops_.generation();
  return programs_.with([&](const Programs& programs) {
    return programs.generation == generation && programs.byFile.contains(*key);
  });
}

std::shared_ptr<const ProcessIdentity> LinuxAppIdentifier::identify(std::int32_t pid) const {
  const auto entry = entryOf(pid, 0);
  return entry ? entry->identity : nullptr;
}

bool LinuxAppIdentifier::stillHolds(const Entry& kept, std::uint64_t generation) {
  // Its cgroup, image and file as kept, and then its start: a process that still started when
  // the kept one did has been that one through every read before.
  const auto same = [](const Entry& e) {
    const auto cgroup = readProc(e.identity->pid, "cgroup");
    return cgroup && *cgroup == e.cgroupText && isLive(e.identity->pid, e.startTicks);
  };
  if (kept.generation != generation) return false;
  if (executableOf(kept.identity->pid) != kept.executable ||
      programKeyOf(kept.identity->pid) != kept.program) {
    return false;
  }
  return same(kept) && (!kept.parent || same(*kept.parent));
}

std::shared_ptr<const LinuxAppIdentifier::Entry> LinuxAppIdentifier::entryOf(std::int32_t pid,
                                                                             int depth) const {
  if (pid < 1) return nullptr;
  const std::uint64_t generation = desktops_.generation();
  const auto kept = cache_.with([&](const auto& cache) -> std::shared_ptr<const Entry> {
    const auto found = cache.find(pid);
    return found == cache.end() ? nullptr : found->second;
  });
  if (kept && stillHolds(*kept, generation)) return kept;
  const auto started = readProcessStat(pid);
  if (!started) return nullptr;
  auto cgroupText = readProc(pid, "cgroup");
  if (!cgroupText) return nullptr;
  std::string executable = executableOf(pid);
  const auto status = readProc(pid, "status", 4096);
  // The parent counts while it shares the cgroup: a unit's boundary ends the inheritance.
  std::shared_ptr<const Entry> parent;
  if (const auto ppid = parentToWalk(status, depth)) {
    parent = entryOf(*ppid, depth + 1);
    if (parent && cgroupPathOf(parent->cgroupText) != cgroupPathOf(*cgroupText)) parent.reset();
  }
  bool settled = true;
  std::optional<ProgramKey> programKey;
  const auto program = programOf(pid, /*keep=*/true, &programKey);
  auto identity = resolve(pid, *cgroupText, executable, status, *program,
                          parent ? parent->identity.get() : nullptr, &settled);
  // Read from a process that ended meanwhile (its pid perhaps taken again): not kept.
  if (!isLive(pid, started->startTicks)) return nullptr;
  auto entry = std::make_shared<const Entry>(Entry{started->startTicks, std::move(*cgroupText),
                                                   std::move(executable), programKey, generation,
                                                   std::move(parent), std::move(identity)});
  if (!settled) return entry;
  cache_.with([&](auto& cache) {
    if (cache.size() >= kMaxCachedProcesses) cache.clear();
    cache.insert_or_assign(pid, entry);
  });
  return entry;
}

std::shared_ptr<const ProcessIdentity> LinuxAppIdentifier::identifyAfresh(std::int32_t pid) const {
  return afresh(pid, 0);
}

std::shared_ptr<const ProcessIdentity> LinuxAppIdentifier::afresh(std::int32_t pid,
                                                                  int depth) const {
  if (pid < 1) return nullptr;
  const auto cgroupText = readProc(pid, "cgroup");
  if (!cgroupText) return nullptr;
  const auto status = readProc(pid, "status", 4096);
  std::shared_ptr<const ProcessIdentity> parent;
  if (const auto ppid = parentToWalk(status, depth)) {
    parent = afresh(*ppid, depth + 1);
    if (parent && parent->cgroup != cgroupPathOf(*cgroupText).value_or("")) parent.reset();
  }
  return resolve(pid, *cgroupText, executableOf(pid), status, *programOf(pid, /*keep=*/false),
                 parent.get());
}

// One resolve(): what the sources read of the process, and the answer each adds its IDs to.
struct LinuxAppIdentifier::Resolution {
  Resolution(const LinuxAppIdentifier& self, std::int32_t pid, const std::string& executable,
             const Program& program, const ProcessIdentity* parent, bool* settled)
      : self(self),
        pid(pid),
        executable(executable),
        program(program),
        parent(parent),
        settled(settled) {}

  const LinuxAppIdentifier& self;
  const std::int32_t pid;
  const std::string& executable;
  const Program& program;
  const ProcessIdentity* parent;
  bool* settled;
  std::shared_ptr<ProcessIdentity> found = std::make_shared<ProcessIdentity>();
  std::optional<AppUnit> unit;
  char root[64] = {};  // /proc/PID/root
  // A process with the filter's own root is in no sandbox.
  bool ownRoot = false;
  // Whose the process is (its effective user), for the policy on programs a user could have
  // written.
  bool ofAUser = false;
  uid_t user = 0;
  std::optional<std::string> sandboxNames;  // a /.flatpak-info not of a Flatpak unit
  bool foundInstalled = false;              // an installed program's IDs were found
  std::optional<std::string> bundle;        // the application bundle the executable lies in
  std::optional<std::string> interpreter;   // set by the loader when it runs one
  std::vector<std::string> interpreterArgv;
  std::optional<std::string> environmentText;
  bool environmentRead = false;

  void add(std::string id, IdSource source, std::int32_t from = 0);
  // Read once, when a source first needs it.
  const std::optional<std::string>& environment();
  std::vector<AppId> idsOfFile(const std::string& path) const;
  std::vector<AppId> keepUsersOwn(std::vector<AppId> ids, const std::string& path) const;

  void flatpak();
  void snap();
  void appUnit();
  void installed();
  void bundleCopy();
  void loadedProgram();
  void interpretedScript();
  void appImage();
  void appBundle();
  void inherited();
  void executableItself();

  using Source = void (Resolution::*)();
  static const Source kSources[];
};

// Every source of an ID, in the order that decides precedence: the first ID is the strongest.
const LinuxAppIdentifier::Resolution::Source LinuxAppIdentifier::Resolution::kSources[] = {
    &Resolution::flatpak,            // the sandbox's record, with its unit
    &Resolution::snap,               // the snap's unit or confinement label
    &Resolution::appUnit,            // the unit a desktop launched it in
    &Resolution::installed,          // the installed program it is, by path or content
    &Resolution::bundleCopy,         // a copy of a bundle's program seen running
    &Resolution::loadedProgram,      // the program the dynamic loader runs
    &Resolution::interpretedScript,  // the script an interpreter runs
    &Resolution::appImage,           // the AppImage it was mounted from
    &Resolution::appBundle,          // the bundle it lies in
    &Resolution::inherited,          // its parent's, in the same cgroup
    &Resolution::executableItself,   // its executable: always last, the weakest
};

void LinuxAppIdentifier::Resolution::add(std::string id, IdSource source, std::int32_t from) {
  if (!isValidAppId(id)) return;
  // This blocker's own IDs exempt a process, so only what no ordinary user could have
  // written may give one: the installed desktop files and packages (the index keeps no
  // other), snaps (installed by root), and a bundle in root's folders. A Flatpak or an
  // AppImage of the user's, or a bundle of hers, names it for nothing.
  if (isOwnProduct(id)) {
    // A unit's or scope's name is anyone's to choose.
    const bool earned = source == IdSource::bundle
                            ? outOfUsersReach(found->bundlePath + "/Contents/Info.plist") &&
                                  outOfUsersReach(executable)
                            : source != IdSource::flatpak && source != IdSource::appImage &&
                                  source != IdSource::appUnit;
    if (!earned) {
      found->notes.push_back(idSourceText({id, source, from}) + " names " + id +
                             ", this blocker's own, from a file an ordinary user could have "
                             "written; not taken");
      return;
    }
  }
  for (const auto& known : found->ids) {
    if (known.id == id) return;
  }
  found->ids.push_back({std::move(id), source, from});
}

const std::optional<std::string>& LinuxAppIdentifier::Resolution::environment() {
  if (!environmentRead) environmentText = readProc(pid, "environ", kMaxEnvironmentBytes);
  environmentRead = true;
  return environmentText;
}

// The installed program a file is, by its content: a copy, a hard link.
std::vector<AppId> LinuxAppIdentifier::Resolution::idsOfFile(const std::string& path) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::vector<AppId>{};
  auto ids = self.desktops_.idsForFile(fd);
  ::close(fd);
  return ids;
}

// What a user's own desktop files say of the program at path: for her processes alone, and
// never of a program installed where no user can write.
std::vector<AppId> LinuxAppIdentifier::Resolution::keepUsersOwn(std::vector<AppId> ids,
                                                                const std::string& path) const {
  std::optional<bool> installedProgram;
  std::erase_if(ids, [&](const AppId& app) {
    if (!app.onlyFor) return false;
    if (found->uid != app.onlyFor) return true;
    if (!installedProgram) installedProgram = outOfUsersReach(path);
    return *installedProgram;
  });
  return ids;
}

// Flatpak: the sandbox's own record, taken when the unit flatpak made for it agrees.
void LinuxAppIdentifier::Resolution::flatpak() {
  const int rootFd = ownRoot ? -1 : ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  const int fd = ::openat(rootFd, ".flatpak-info", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  ::close(rootFd);
  if (fd < 0) return;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    text = readOpenFile(fd, kMaxProcFileBytes).bytes;
  ::close(fd);
  const auto info = text ? parseFlatpakInfo(*text) : std::nullopt;
  if (info && unit && unit->launcher == "flatpak" && unit->id == info->appId &&
      (info->instanceId.empty() || info->instanceId == unit->instance)) {
    add(info->appId, IdSource::flatpak);
  } else if (info) {
    sandboxNames = info->appId;
  }
}

// snap: the unit snap run made, else the confinement label.
void LinuxAppIdentifier::Resolution::snap() {
  if (auto snap = snapIdOfUnit(found->unit)) {
    add(std::move(*snap), IdSource::snap);
    return;
  }
  if (!self.securityLabels_) return;
  auto label = readProc(pid, "attr/apparmor/current", 4096);
  if (!label) label = readProc(pid, "attr/current", 4096);
  if (label) {
    if (auto id = snapIdOfAppArmorLabel(*label)) add(std::move(*id), IdSource::snap);
  }
}

// The unit a desktop launched it in, if an application of that ID is installed.
void LinuxAppIdentifier::Resolution::appUnit() {
  if (!unit) return;
  if (self.desktops_.hasId(unit->id)) {
    add(unit->id, IdSource::appUnit);
  } else {
    found->notes.push_back("the unit \"" + found->unit + "\" names " + unit->id +
                           ", which has no desktop file; not taken");
  }
}

// The installed program it is: by its path, else (a copy, a hard link, a memfd, a deleted
// file) by the running image itself, which /proc/PID/exe opens wherever it came from.
void LinuxAppIdentifier::Resolution::installed() {
  if (ofAUser) {
    found->userWritable = executable.starts_with("/memfd:") || executable.ends_with(" (deleted)") ||
                          self.couldHaveWritten(program, executable, user);
  }
  // A user's library preloaded into an installed program is the user's code running there.
  // Only a user's process not already theirs pays for it: one read of its environment.
  if (ofAUser && !found->userWritable && environment() &&
      preloadsUsersLibrary(*environment(), user)) {
    found->userWritable = true;
    found->notes.push_back("a library its user could have written is preloaded into it");
  }
  auto ids = keepUsersOwn(self.desktops_.idsForExecutable(executable), executable);
  if (ids.empty()) ids = keepUsersOwn(program.asInstalled, executable);
  foundInstalled = !ids.empty();
  for (auto& app : ids) add(std::move(app.id), app.source);
}

// A program copied out of a bundle seen running; no file is read while none has run.
void LinuxAppIdentifier::Resolution::bundleCopy() {
  const bool bundlesSeen =
      self.bundlePrograms_.with([](const auto& programs) { return !programs.empty(); });
  if (foundInstalled || bundle || !bundlesSeen) return;
  const auto& buildId = program.head.buildId;
  if (!buildId) return;
  auto learned = self.bundlePrograms_.with([&](const auto& programs) {
    const auto known = programs.find(*buildId);
    return known == programs.end() ? std::vector<LearnedBundle>{} : known->second;
  });
  // A user's bundle names her own copies; an installed program keeps its own identity.
  std::optional<bool> installedProgram;
  for (auto& bundled : learned) {
    if (bundled.user) {
      if (found->uid != bundled.user) continue;
      if (!installedProgram) installedProgram = outOfUsersReach(executable);
      if (*installedProgram) continue;
    }
    add(std::move(bundled.id), IdSource::copy);
  }
}

// The dynamic loader run as a command is the program it loads.
void LinuxAppIdentifier::Resolution::loadedProgram() {
  if (!isDynamicLoader(executable)) return;
  const auto argv = commandLineOf(pid);
  if (settled != nullptr && argv.empty()) *settled = false;
  const auto at = programIndexOfLoaderCommandLine(argv);
  if (!at) return;
  const auto real = realPathFor(pid, argv[*at]);
  // The loader running an interpreter: what follows is the interpreter's command line.
  if (!real.empty() && isSharedProgram(real)) {
    interpreter = real;
    interpreterArgv.assign(argv.begin() + static_cast<std::ptrdiff_t>(*at), argv.end());
  }
  auto ids = real.empty() ? std::vector<AppId>{} : self.desktops_.idsForExecutable(real);
  if (ids.empty() && !real.empty()) ids = idsOfFile(real);
  ids = keepUsersOwn(std::move(ids), real);
  for (auto& app : ids) add(std::move(app.id), IdSource::loader);
}

// An interpreter is every application it runs; the script or jar says which one this is.
void LinuxAppIdentifier::Resolution::interpretedScript() {
  // The interpreter the process is: the one the loader runs, else by its name, else (a user's
  // copy, a memfd) by its build ID being an installed interpreter's.
  if (!interpreter) {
    if (isSharedProgram(executable)) {
      interpreter = executable;
    } else if (program.head.buildId && !isDynamicLoader(executable)) {
      interpreter = installedInterpreterOf(*program.head.buildId, self.desktops_.generation());
    }
  }
  if (!interpreter) return;
  const auto commandLine = interpreterArgv.empty()
                               ? readProc(pid, "cmdline", kMaxCommandLineBytes)
                               : std::optional<std::string>(std::string(1, '\0'));
  // Empty only in the moment of an exec, before the kernel has set it: not an answer to keep.
  if (settled != nullptr && (!commandLine || commandLine->empty())) *settled = false;
  if (!commandLine) return;
  std::vector<std::string> argv = std::move(interpreterArgv);
  if (argv.empty()) {
    forEachPiece(*commandLine, '\0', [&](std::string_view arg) {
      argv.emplace_back(arg);
      return true;
    });
  }
  // A program that set its title (setproctitle) leaves one word where its command line
  // was, the script's name: "deluge-gtk".
  std::optional<std::string> script;
  if (argv.size() == 1) {
    const std::string_view title = argv.front();
    script = self.desktops_.resolveProgram(std::string(title.substr(0, title.find(' '))));
  }
  // The program itself names the interpreter; argv[0] may have been set to anything.
  if (!argv.empty()) argv.front() = *interpreter;
  bool givenCode = false;
  if (!script || script->empty()) {
    auto read = readCommandLineScript(argv);
    script = std::move(read.script);
    givenCode = read.givenCode;
    // A runner run as a file is code too: a user's own "cProfile.py" is theirs.
    for (const auto& runner : read.runners) {
      const auto real = realPathFor(pid, runner);
      if (ofAUser && !real.empty() && userCouldHaveWritten(real, user)) {
        found->userWritable = true;
      }
    }
    // perl -S: the script is found in the PATH the process started with.
    if (script && read.onPath && script->find('/') == std::string::npos) {
      std::optional<std::string> onPath;
      if (environment()) {
        const auto path = environmentValue(*environment(), "PATH").value_or("");
        for (const auto folder : splitText(path, ':')) {
          const auto candidate = std::string(folder.empty() ? "." : folder) + "/" + *script;
          if (!realPathFor(pid, candidate).empty()) {
            onPath = candidate;
            break;
          }
        }
      }
      if (onPath) script = std::move(onPath);
    }
    // python3 -m NAME looks in the working folder first: a module there is the script.
    if (!script && read.module && !read.module->empty()) {
      std::string file = *read.module;
      std::replace(file.begin(), file.end(), '.', '/');
      for (const auto& candidate : {file + ".py", file + "/__main__.py"}) {
        if (!realPathFor(pid, candidate).empty()) {
          script = candidate;
          break;
        }
      }
    }
  }
  // Code on standard input: a file there is the script, like one named (python3 - < app).
  if (!script && givenCode) {
    char input[64];
    std::snprintf(input, sizeof(input), "/proc/%d/fd/0", pid);
    struct stat in {};
    if (::stat(input, &in) == 0 && S_ISREG(in.st_mode)) {
      std::error_code error;
      const auto file = std::filesystem::read_symlink(input, error);
      if (!error && file.is_absolute()) {
        script = file.string();
        givenCode = false;
      }
    }
  }
  // Anything else given as code (-c, -e, a pipe, a terminal) is its user's own writing.
  if (givenCode && ofAUser) found->userWritable = true;
  if (!script) return;
  if (script->front() != '/') {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/%d/cwd", pid);
    std::error_code error;
    const auto cwd = std::filesystem::read_symlink(link, error);
    *script = error ? std::string() : (cwd / *script).string();
  }
  char real[PATH_MAX];
  if (!script->empty() && ::realpath(script->c_str(), real) != nullptr) {
    if (ofAUser && userCouldHaveWritten(real, user)) found->userWritable = true;
    // An installed script, or a copy of one (by its content).
    auto ids = self.desktops_.idsForExecutable(real);
    if (ids.empty()) ids = idsOfFile(real);
    ids = keepUsersOwn(std::move(ids), real);
    for (auto& app : ids) add(std::move(app.id), IdSource::script);
  }
}

// AppImage: its runtime names the image and the folder it is mounted at (by FUSE; or
// extracted, outside the system's folders).
void LinuxAppIdentifier::Resolution::appImage() {
  if (!program.onFuse && inSystemFolders(executable)) return;
  if (!environment()) return;
  const auto image = environmentValue(*environment(), "APPIMAGE");
  const auto appDir = environmentValue(*environment(), "APPDIR");
  if (!image || !appDir || appDir->empty() || !executable.starts_with(std::string(*appDir) + "/")) {
    return;
  }
  std::vector<std::string> desktopFiles;
  const std::string dir = std::string(root) + std::string(*appDir);
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (desktopFileId(entry->d_name) && std::strchr(entry->d_name, '/') == nullptr) {
        desktopFiles.emplace_back(entry->d_name);
      }
    }
    ::closedir(listing);
  }
  if (desktopFiles.size() == 1) add(*desktopFileId(desktopFiles[0]), IdSource::appImage);
  add("appimage:" + std::string(*image), IdSource::appImage);
}

// The bundle the executable lies in; its program's build ID is learned, for copies of it.
void LinuxAppIdentifier::Resolution::appBundle() {
  if (!bundle) return;
  auto id = self.bundles_->bundleIdentifier(*bundle);
  if (!id) return;
  found->bundlePath = *bundle;
  if (!isOwnProduct(*id)) {
    if (const auto& buildId = program.head.buildId) {
      LearnedBundle learned{*id, std::nullopt};
      if (!outOfUsersReach(*bundle + "/Contents/Info.plist") || !outOfUsersReach(executable)) {
        learned.user = user;
      }
      self.bundlePrograms_.with([&](auto& programs) {
        if (programs.size() >= kMaxBundlePrograms && !programs.contains(*buildId)) {
          programs.clear();
        }
        auto& bundles = programs[*buildId];
        if (bundles.size() < kMaxBundlesPerProgram &&
            std::find(bundles.begin(), bundles.end(), learned) == bundles.end()) {
          bundles.push_back(std::move(learned));
        }
      });
    }
  }
  add(std::move(*id), IdSource::bundle);
}

// What the parent carries, but not its executable: a helper is not its parent's program.
void LinuxAppIdentifier::Resolution::inherited() {
  if (!parent) return;
  for (const auto& app : parent->ids) {
    if (app.source == IdSource::executable) continue;
    add(app.id, IdSource::parent, app.source == IdSource::parent ? app.from : parent->pid);
  }
}

void LinuxAppIdentifier::Resolution::executableItself() {
  if (!executable.empty()) add("exe:" + executable, IdSource::executable);
}

std::shared_ptr<const ProcessIdentity> LinuxAppIdentifier::resolve(
    std::int32_t pid, const std::string& cgroupText, const std::string& executable,
    const std::optional<std::string>& status, const Program& program, const ProcessIdentity* parent,
    bool* settled) const {
  Resolution r(*this, pid, executable, program, parent, settled);
  auto& found = r.found;
  found->pid = pid;
  if (status) found->uid = effectiveUidOfStatus(*status);
  found->executable = executable;
  found->cgroup = std::string(cgroupPathOf(cgroupText).value_or(""));
  found->unit = std::string(userUnitOf(found->cgroup).value_or(""));
  found->systemService = isSystemService(found->cgroup);
  found->ownExecutable = !ownExecutable_.empty() && executable == ownExecutable_;
  r.unit = appUnitOf(found->unit);
  std::snprintf(r.root, sizeof(r.root), "/proc/%d/root", pid);
  struct stat rootStat {};
  r.ownRoot = !ownRootIsSandbox_ && ::stat(r.root, &rootStat) == 0 &&
              rootStat.st_dev == ownRootDevice_ && rootStat.st_ino == ownRootInode_;
  r.ofAUser = found->uid && *found->uid != 0;
  r.user = found->uid.value_or(0);
  r.bundle = appBundlePath(executable);

  for (const auto source : Resolution::kSources) (r.*source)();

  if (r.sandboxNames) {
    const bool same = std::any_of(found->ids.begin(), found->ids.end(), [&](const AppId& app) {
      return app.source != IdSource::executable && app.id == *r.sandboxNames;
    });
    found->notes.push_back(
        "/.flatpak-info names " + *r.sandboxNames + ", but the unit \"" + found->unit +
        "\" is not that sandbox's; not taken" +
        (same ? " (a sandbox this application made for itself, such as WebKit's)" : ""));
  }

  // The exemption is the running image's to earn: read only for a process that would have it.
  const auto ours = [](const AppId& app) { return isOwnProduct(app.id); };
  if (found->ownExecutable || std::any_of(found->ids.begin(), found->ids.end(), ours)) {
    auto why = r.ownRoot ? whyProcessImageNotOurs(pid, executable)
                         : std::optional<std::string>("it runs under another root");
    if (why) {
      found->ownExecutable = false;
      std::erase_if(found->ids, ours);
      found->notes.push_back("not exempt as this blocker's own: " + *why);
    }
  }
  return found;
}

}  // namespace tey
