// Who a Linux process is: the identity lookup, answered from its cache and read afresh, beside
// one read of /proc/<pid>/cgroup, the cheapest file the lookup reads. Compare as ratios. The
// subject shares its cgroup with this program and its ancestors, so each lookup also walks the
// ancestry: afresh, every ancestor's files; cached, the parent's kept file once.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/identity/desktop_index.h"
#include "platform/linux/identity/linux_app_identity.h"

extern char** environ;

namespace tey {
namespace {

// A real process to identify, started once.
pid_t subject() {
  static const pid_t pid = [] {
    pid_t child = -1;
    char program[] = "/bin/sleep";
    char seconds[] = "3600";
    char* argv[] = {program, seconds, nullptr};
    ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
    std::atexit([] {
      ::kill(subject(), SIGKILL);
      ::waitpid(subject(), nullptr, 0);
    });
    return child;
  }();
  return pid;
}

const LinuxAppIdentifier& identifier() {
  static const LinuxAppIdentifier instance(LinuxIdentityOptions::fromEnvironment());
  return instance;
}

void BM_IdentifyCached(benchmark::State& state) {
  const auto pid = static_cast<std::int32_t>(subject());
  identifier().identify(pid);
  for (auto _ : state) benchmark::DoNotOptimize(identifier().identify(pid));
}
BENCHMARK(BM_IdentifyCached);

void BM_IdentifyUncached(benchmark::State& state) {
  const auto pid = static_cast<std::int32_t>(subject());
  for (auto _ : state) benchmark::DoNotOptimize(identifier().identifyAfresh(pid));
}
BENCHMARK(BM_IdentifyUncached);

// A process just started and asleep (its exec and loading done, as when it first connects),
// for one lookup.
// Through setpriv as nobody where asUser, as a desktop user's programs run.
pid_t started(const std::string& program, bool asUser = false) {
  pid_t child = -1;
  std::vector<std::string> words = {program, "3600"};
  if (asUser) {
    words.insert(words.begin(),
                 {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  const std::string exe = "/proc/" + std::to_string(child) + "/exe";
  const std::string stat = "/proc/" + std::to_string(child) + "/stat";
  const std::string real = std::filesystem::canonical(program).string();
  const auto asleep = [&] {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 3, ") S") == 0;
  };
  for (std::error_code error;
       std::filesystem::read_symlink(exe, error).string() != real || !asleep();) {
    ::usleep(100);
  }
  return child;
}

void ended(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The first lookup of a new process of a program identified before: what each process a
// desktop starts costs at its first connect.
void BM_IdentifyNewProcessOfKnownProgram(benchmark::State& state) {
  const pid_t first = started("/bin/sleep");
  identifier().identify(first);
  ended(first);
  for (auto _ : state) {
    state.PauseTiming();
    const pid_t pid = started("/bin/sleep");
    state.ResumeTiming();
    benchmark::DoNotOptimize(identifier().identify(pid));
    state.PauseTiming();
    ended(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdentifyNewProcessOfKnownProgram)->Iterations(300);

// The same for a user's process: whether its user could have written the program counts too.
void BM_IdentifyNewUserProcessOfKnownProgram(benchmark::State& state) {
  const pid_t first = started("/bin/sleep", true);
  identifier().identify(first);
  ended(first);
  for (auto _ : state) {
    state.PauseTiming();
    const pid_t pid = started("/bin/sleep", true);
    state.ResumeTiming();
    benchmark::DoNotOptimize(identifier().identify(pid));
    state.PauseTiming();
    ended(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IdentifyNewUserProcessOfKnownProgram)->Iterations(300);

// The first lookup of a program never seen: each process runs a program file of its own.
void BM_IdentifyNeverSeenProgram(benchmark::State& state) {
  char pattern[] = "/tmp/tey-bench-programs-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  int made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string program = folder + "/sleep" + std::to_string(made++);
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t pid = started(program);
    state.ResumeTiming();
    benchmark::DoNotOptimize(identifier().identify(pid));
    state.PauseTiming();
    ended(pid);
    std::filesystem::remove(program);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_IdentifyNeverSeenProgram)->Iterations(100);

// A desktop's worth of applications: a desktop file for each of the first 200 programs in
// /usr/bin (real, distinct programs, as a desktop's applications name theirs). Made once.
std::string applicationsFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/tey-bench-apps-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root + "/applications");
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
      std::error_code error;
      if (count == 200 || !entry.is_regular_file(error) || entry.is_symlink(error)) continue;
      const std::string name = entry.path().filename().string();
      std::ofstream(root + "/applications/org.bench.App" + std::to_string(count++) + ".desktop")
          << "[Desktop Entry]\nType=Application\nName=" << name
          << "\nExec=" << entry.path().string() << " %U\n";
    }
    std::atexit([] { std::filesystem::remove_all(applicationsFolder()); });
    return root;
  }();
  return folder;
}

// Building the index over them: what a change to the installed applications costs.
void BM_IndexBuild(benchmark::State& state) {
  const std::vector<std::string> dataDirs = {applicationsFolder()};
  for (auto _ : state) {
    DesktopIndex index(dataDirs, {"/usr/bin"});
    benchmark::DoNotOptimize(index.size());
  }
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

void BM_Floor_ReadProcCgroup(benchmark::State& state) {
  const std::string path = "/proc/" + std::to_string(subject()) + "/cgroup";
  char buffer[4096];
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buffer, sizeof(buffer)));
    ::close(fd);
  }
}
BENCHMARK(BM_Floor_ReadProcCgroup);

}  // namespace
}  // namespace tey
