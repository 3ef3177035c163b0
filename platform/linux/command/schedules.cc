/*
 * Keeps repeating blocks as pairs of systemd units, a timer and a service, and asks systemd about
 * calendar times. The unit files are the only record: add writes them, scheduleList reads them
 * back and remove deletes them. placeFor decides which folder they live in and whether systemctl
 * is called, so the three agree as long as they get the same options and environment. External
 * programs go through run, which uses no shell. nextElapse gets its answer from the text of
 * systemd-analyze, and both the list and calendarWindow build on it.
 */
#include "platform/linux/command/schedules.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/escape_text.h"
#include "common/json_line.h"
#include "common/plist_reader.h"
#include "common/time_source.h"
#include "companion/app_suggestions.h"
#include "companion/ctl_time.h"
#include "companion/schedule_units.h"
#include "platform/linux/command/installed_apps.h"

// Handed to the child so it keeps this process's environment; systemctl --user finds the user's
// manager through variables such as XDG_RUNTIME_DIR.
extern char** environ;

namespace tey {
namespace {

namespace fs = std::filesystem;

// A program run with these arguments and no shell; its exit status, or -1. Its standard output
// and error go to output when given (at most 64 KiB kept), else nowhere when quiet.
int run(const std::vector<std::string>& argv, bool quiet, std::string* output = nullptr) {
  // These pointers lead into argv's own strings, so argv must stay unchanged until the spawn. The
  // list ends with a null pointer, as exec requires.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe[2] = {-1, -1};
  // Close-on-exec keeps the two pipe ends out of the child; the copies made on 1 and 2 below do
  // not inherit the flag and stay open.
  if (output && ::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  } else if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its writing end first. While it stayed open, the read below would never see
  // the end of the output.
  if (output) {
    ::close(pipe[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof(buffer))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Past the limit the output is still read but dropped, since a child writing into a full
      // pipe would block and never exit.
      if (output->size() < 64 * 1024) output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe[0]);
  }
  // Tested only now so that the pipe is closed on this path too. No child exists then, so there is
  // nothing to wait for.
  if (error != 0) return -1;
  int status = 0;
  // Waiting reaps the child; a signal arriving meanwhile only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and counts as -1, the same as one that never
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When systemd next starts a calendar event after base (now when none), as systemd-analyze
// tells it; nothing where it cannot be asked.
std::optional<WallTime> nextElapse(const std::string& on,
                                   std::optional<WallTime> base = std::nullopt) {
  std::vector<std::string> argv = {"systemd-analyze", "calendar", "--iterations=1"};
  if (base) {
    // The @ form gives the base as seconds since 1970, which avoids any question of time zone.
    // Fractions are rounded down, so 1000.7 becomes @1000.
    argv.push_back("--base-time=@" +
                   std::to_string(static_cast<long long>(std::floor(secondsSince1970(*base)))));
  }
  // The -- keeps a calendar text that starts with a dash from being taken as an option.
  argv.insert(argv.end(), {"--", on});
  std::string said;
  if (run(argv, true, &said) != 0) return std::nullopt;
  // "    Next elapse: Fri 2026-12-18 09:00:00 UTC", in local time.
  const auto at = said.find("Next elapse: ");
  if (at == std::string::npos) return std::nullopt;
  std::tm fields{};
  // 13 is the length of "Next elapse: ". strptime stops after the seconds, so the zone name behind
  // them is ignored; an answer that is not a date fails here and gives nothing.
  const std::string rest = said.substr(at + 13);
  if (::strptime(rest.c_str(), "%a %Y-%m-%d %H:%M:%S", &fields) == nullptr) return std::nullopt;
  // -1 lets mktime work out whether summer time applies on that date; the 0 left by the
  // initialiser would claim that it does not.
  fields.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&fields);
  if (seconds == -1) return std::nullopt;
  return wallTimeFromSeconds(static_cast<double>(seconds));
}

// Where unit files go and how systemd is told of them. The user flag matters only when activate is
// set, because systemctl is not called otherwise.
struct Place {
  fs::path dir;
  bool user = false;      // systemctl --user
  bool activate = false;  // enable and start through systemctl
};

// A folder named in the options wins and is only written to, never activated. Otherwise root gets
// the system's units and other users their own, under XDG_CONFIG_HOME or, when that is unset or
// empty, under .config in HOME.
Place placeFor(const CtlOptions& options) {
  if (options.unitDir) return {*options.unitDir, false, false};
  if (::geteuid() == 0) return {"/etc/systemd/system", false, true};
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base =
      config && *config ? fs::path(config) : fs::path(home ? home : "/") / ".config";
  return {base / "systemd/user", true, true};
}

// Puts --user before the command, so the call reaches the same manager that reads the folder
// placeFor chose.
std::vector<std::string> systemctl(const Place& place, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"systemctl"};
  if (place.user) argv.push_back("--user");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A schedule's two units differ only in the ending, so either file name can be built from the
// schedule's name.
std::string unitName(const std::string& name, const char* kind) {
  return std::string(kScheduleUnitPrefix) + name + kind;
}

// Closing before the test matters: buffered text may reach the disk only then, and a full disk
// would otherwise go unnoticed.
bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Checks everything it can before touching the disk, then writes the files, then activates the
// timer. The first operand is the word add itself, so the IDs start at the second.
int add(const CtlOptions& options, CtlStreams io) {
  const std::vector<std::string> ids(options.operands.begin() + 1, options.operands.end());
  if (auto problem = whyNotIds(ids)) return refuse(io, *problem);
  if (!options.forText || options.untilText) return refuse(io, "say how long: --for DURATION");
  if (!parseDuration(*options.forText)) {
    return refuse(io, inQuotes(*options.forText) + " is not a duration such as 3h");
  }
  if (!options.on) return refuse(io, "say when: --on \"Mon..Fri 09:00\"");
  if (auto problem = whyNotCalendar(*options.on)) return refuse(io, *problem);
  // systemd is the judge of its calendar; where it can be asked, it is.
  if (run({"systemd-analyze", "--version"}, true) == 0 &&
      run({"systemd-analyze", "calendar", "--", *options.on}, true) != 0) {
    return refuse(io, "systemd does not understand the time " + inQuotes(*options.on) +
                          " (see man systemd.time, CALENDAR EVENTS)");
  }
  // Each ID must belong to an installed application unless force is given, which also saves
  // gathering the list of them.
  if (!options.force) {
    const InstalledApps installed;
    for (const auto& id : ids) {
      if (auto why = installed.whyNotInstalled(id)) return refuse(io, *why);
    }
  }
  const std::string name = options.name ? *options.name : scheduleNameFor(ids.front());
  if (auto problem = whyNotScheduleName(name)) return refuse(io, *problem);
  const Place place = placeFor(options);
  const fs::path timer = place.dir / unitName(name, ".timer");
  const fs::path service = place.dir / unitName(name, ".service");
  std::error_code error;
  // Either file alone is enough to refuse. This also means the clean-up after a failed write below
  // removes only what this call made.
  if (fs::exists(timer, error) || fs::exists(service, error)) {
    return fail(io, "a schedule named " + name + " exists; remove it first");
  }
  char self[PATH_MAX];
  // The service has to start this very program, so its path is taken from the running process.
  // readlink adds no terminating zero, hence the length n is passed along.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return fail(io, "cannot tell where tey-filter-ctl is");
  const Schedule schedule{name, *options.on, *options.forText, ids};
  // The error is not looked at here: without the folder the writes below fail and report it.
  fs::create_directories(place.dir, error);
  // The timer is written last, and a failure of either write removes both, so no half schedule is
  // left to block the name.
  if (!writeFile(service, serviceUnit(schedule, std::string(self, static_cast<std::size_t>(n)))) ||
      !writeFile(timer, timerUnit(schedule))) {
    fs::remove(timer, error);
    fs::remove(service, error);
    return fail(io, "cannot write the timer in " + place.dir.string());
  }
  // Names the first ID and counts the others: with three IDs it ends in "and 2 more".
  io.out << "schedule " << name << ": block" << escaped(" " + ids.front())
         << (ids.size() > 1 ? " and " + std::to_string(ids.size() - 1) + " more" : "") << " for "
         << schedule.duration << " at " << schedule.on << "\n";
  if (!place.activate) {
    io.out << "written to " << place.dir.string() << "; enable " << timer.filename().string()
           << " there\n";
    return 0;
  }
  // systemctl's own lines ("Created symlink ...") are shown only when it fails.
  std::string said;
  // The reload comes first so that systemd knows the new files before it enables one. Both calls
  // append to the same text, and a failed reload skips the enabling. On failure the files stay, so
  // adding the same name again is refused until it is removed.
  if (run(systemctl(place, {"daemon-reload"}), false, &said) != 0 ||
      run(systemctl(place, {"enable", "--now", timer.filename().string()}), false, &said) != 0) {
    io.err << said;
    return fail(io, "the timer is written but systemd did not enable it: " + timer.string());
  }
  return 0;
}

// The names of the schedules whose timers are in the folder.
std::vector<std::string> scheduleNames(const Place& place) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that is missing or cannot be read gives an empty list and no failure, as for a user
  // who has never added a schedule.
  for (fs::directory_iterator it(place.dir, error), end; !error && it != end; it.increment(error)) {
    const auto file = it->path().filename().string();
    if (!file.starts_with(kScheduleUnitPrefix) || !file.ends_with(".timer")) continue;
    // 6 is the length of ".timer". A file named by the prefix followed by "work.timer" gives
    // "work".
    names.push_back(
        file.substr(kScheduleUnitPrefix.size(), file.size() - kScheduleUnitPrefix.size() - 6));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Expected<VerbResult> scheduleList(const CtlOptions& options) {
  const Place place = placeFor(options);
  std::vector<Schedule> schedules;
  for (const auto& name : scheduleNames(place)) {
    const auto timer = readRegularFile((place.dir / unitName(name, ".timer")).string(), 64 * 1024);
    const auto service =
        readRegularFile((place.dir / unitName(name, ".service")).string(), 64 * 1024);
    // A timer without its service, or a pair that parseScheduleUnits cannot read, is passed over,
    // so one damaged schedule does not hide the others.
    if (!timer.bytes || !service.bytes) continue;
    if (auto schedule = parseScheduleUnits(name, *timer.bytes, *service.bytes)) {
      schedules.push_back(std::move(*schedule));
    }
  }
  std::sort(schedules.begin(), schedules.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ScheduleListResult result;
  for (auto& s : schedules) {
    // Asked before s.on is moved into the result. It starts a process per schedule, and stays
    // empty where systemd gives no time.
    auto next = nextElapse(s.on);
    result.schedules.push_back(
        {std::move(s.name), std::move(s.ids), std::move(s.on), std::move(s.duration), next});
  }
  return VerbResult(std::move(result));
}

namespace {

// The timer's presence alone decides whether the schedule exists. An unknown name is answered with
// the nearest existing ones.
int remove(const CtlOptions& options, CtlStreams io) {
  if (options.operands.size() != 2) return refuse(io, "schedule remove takes one name");
  const auto& name = options.operands[1];
  if (auto problem = whyNotScheduleName(name)) return refuse(io, *problem);
  const Place place = placeFor(options);
  const fs::path timer = place.dir / unitName(name, ".timer");
  std::error_code error;
  if (!fs::exists(timer, error)) {
    std::string why = "no schedule is named " + name;
    const auto meant = nearestNames(name, scheduleNames(place));
    for (std::size_t i = 0; i < meant.size(); ++i)
      why += (i == 0 ? "; did you mean " : ", or ") + meant[i];
    return fail(io, meant.empty() ? why : why + "?");
  }
  // Disabling has to come before the files go, because systemctl finds the links to undo through
  // the unit. The reload after the deletion makes systemd forget both units. The results of these
  // calls are not checked, so a timer that was never enabled can still be removed.
  if (place.activate) run(systemctl(place, {"disable", "--now", timer.filename().string()}), true);
  fs::remove(timer, error);
  fs::remove(place.dir / unitName(name, ".service"), error);
  if (place.activate) run(systemctl(place, {"daemon-reload"}), true);
  io.out << "schedule " << name << " removed\n";
  return 0;
}

}  // namespace

// For a daily 09:00 event lasting 3h: at 11:00 the search starts from 08:00 and finds 09:00, which
// has come, so the window is open. At 13:00 it starts from 10:00 and finds 09:00 tomorrow, so none
// is open. Without an answer from systemd the result is a default Window, distinct from the known
// but closed one.
CtlPlatform::Window calendarWindow(const std::string& on, WallDuration length, WallTime now) {
  // The window open now began at the first moment of the event after now - length, if that
  // moment has come.
  const auto start = nextElapse(on, now - length);
  if (!start) return {};
  if (*start > now) return {true, std::nullopt};
  return {true, *start};
}

int scheduleVerb(const CtlOptions& options, CtlStreams io) {
  // No operand at all becomes an empty word, which matches none of the three and ends in the
  // refusal below.
  const std::string sub = options.operands.empty() ? "" : options.operands.front();
  if (sub == "add") return add(options, io);
  if (sub == "list") {
    return printed(scheduleList(options), {RealTimeSource().now(), options.json}, io);
  }
  if (sub == "remove") return remove(options, io);
  return refuse(io, "schedule takes add, list or remove");
}

}  // namespace tey
