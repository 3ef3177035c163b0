/*
 * Makes a cgroup with a hard memory limit, trying the v2 hierarchy first and v1's memory
 * controller second, and remembers which one it got because the two name their files differently.
 * Commands are wrapped so that they start inside the group, after which the kernel's counters tell
 * how many processes were killed and how much memory was used. The destructor empties the group
 * before removing it.
 */
#include "common/testing/memory_cgroup.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace tey::testing {
namespace {

bool writeTo(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after name in a "name value" list (memory.events, memory.oom_control).
std::uint64_t field(const std::string& text, const std::string& name) {
  // Whole names are compared, so in "oom 3", "oom_kill 2" the name oom_kill gives 2. A missing
  // name, or an empty text from a file that could not be read, gives 0.
  std::istringstream lines(text);
  for (std::string key; lines >> key;) {
    std::uint64_t value = 0;
    if (!(lines >> value)) break;
    if (key == name) return value;
  }
  return 0;
}

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::make(std::uint64_t limitBytes, std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make a memory cgroup";
    return nullptr;
  }
  // Tells apart several groups of one process; atomic, so two threads never draw the same number.
  static std::atomic<int> made{0};
  const std::string name =
      "tey-test-memory-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  const std::filesystem::path v2 = "/sys/fs/cgroup";
  const std::filesystem::path v1 = "/sys/fs/cgroup/memory";
  std::error_code error;
  if (contents(v2 / "cgroup.controllers").find("memory") != std::string::npos) {
    // The result is not checked here: without the controller enabled for child groups, the new
    // folder has no memory.max and the write below fails.
    writeTo(v2 / "cgroup.subtree_control", "+memory");
    const auto folder = v2 / name;
    if (std::filesystem::create_directory(folder, error) &&
        writeTo(folder / "memory.max", std::to_string(limitBytes))) {
      // Not checked either, so a kernel without swap accounting, which lacks this file, still gets
      // its group.
      writeTo(folder / "memory.swap.max", "0");
      return std::unique_ptr<MemoryCgroup>(new MemoryCgroup(folder, true));
    }
    std::filesystem::remove(folder, error);
  }
  if (std::filesystem::exists(v1 / "memory.limit_in_bytes", error)) {
    const auto folder = v1 / name;
    // The plain limit goes first: the kernel refuses a memory-plus-swap limit lower than the plain
    // one, which starts out unlimited.
    if (std::filesystem::create_directory(folder, error) &&
        writeTo(folder / "memory.limit_in_bytes", std::to_string(limitBytes))) {
      // Swap would let it past the limit instead of holding it there.
      writeTo(folder / "memory.memsw.limit_in_bytes", std::to_string(limitBytes));
      return std::unique_ptr<MemoryCgroup>(new MemoryCgroup(folder, false));
    }
    std::filesystem::remove(folder, error);
  }
  why = "no memory cgroup controller can be written here";
  return nullptr;
}

MemoryCgroup::MemoryCgroup(std::filesystem::path folder, bool unified)
    : folder_(std::move(folder)), unified_(unified) {}

MemoryCgroup::~MemoryCgroup() {
  const std::string procs = contents(folder_ / "cgroup.procs");
  std::istringstream pids(procs);
  // The kernel takes one pid per write, and the folder can be removed only when no process is left
  // in it.
  for (std::string pid; pids >> pid;) writeTo(folder_.parent_path() / "cgroup.procs", pid);
  std::error_code error;
  std::filesystem::remove(folder_, error);
}

std::vector<std::string> MemoryCgroup::inside(const std::vector<std::string>& argv) const {
  // The last "sh" becomes $0, so argv arrives as "$@" with its quoting intact. $$ is the shell's
  // pid, which exec keeps, and && prevents the program from running outside the group when joining
  // fails.
  std::vector<std::string> out = {
      "sh", "-c", "echo $$ > '" + (folder_ / "cgroup.procs").string() + "' && exec \"$@\"", "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::uint64_t MemoryCgroup::oomKills() const {
  return unified_ ? field(contents(folder_ / "memory.events"), "oom_kill")
                  : field(contents(folder_ / "memory.oom_control"), "oom_kill");
}

std::uint64_t MemoryCgroup::peakBytes() const {
  // Where the file does not exist the text is empty, the extraction fails and the result is 0.
  const auto text = contents(folder_ / (unified_ ? "memory.peak" : "memory.max_usage_in_bytes"));
  std::istringstream number(text);
  std::uint64_t bytes = 0;
  number >> bytes;
  return bytes;
}

}  // namespace tey::testing
