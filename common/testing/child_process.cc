/*
 * Starts real programs with posix_spawn and cleans up after them: both handles kill and reap a
 * child that is still held, then set the pid to -1 so that a later call cannot signal a reused
 * pid. One handle leaves the child on this process's own streams; the other connects all three to
 * files in a folder, which can be read back while the program still runs. The rest copies
 * executables under a new identity and reads or searches the output.
 */
#include "common/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tey::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + program);
  }
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void copyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The GNU build ID note (namesz 4, descsz 20, type 3, "GNU"), little-endian: its 20 bytes
  // become the destination's own, so that the copy is a program of its own, as another build
  // of the same code would be, and is not taken for the original.
  static const std::string kNote("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
  // 36 is the 16 bytes of note header plus the 20 bytes of ID. A file without the note, or with
  // one cut short, is copied unchanged.
  if (const auto at = bytes.find(kNote); at != std::string::npos && at + 36 <= bytes.size()) {
    std::uint64_t seed = std::hash<std::string>()(to);
    for (std::size_t i = 0; i < 20; ++i) {
      // The seed comes from the destination path, so copies to different paths get different IDs.
      // Each step takes the top byte, because the low bits of such a multiply-and-add generator
      // repeat after few steps.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      bytes[at + 16 + i] = static_cast<char>(seed >> 56);
    }
  }
  // Removing first gives the copy a new inode; an executable that is still running cannot be
  // opened for writing.
  std::filesystem::remove(to);
  std::ofstream(to, std::ios::binary) << bytes;
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

}  // namespace tey::testing

namespace tey::testing {

SpawnedProgram::SpawnedProgram(const std::string& folder, const std::vector<std::string>& argv,
                               Options options) {
  static int serial = 0;
  const std::string base = folder + "/program" + std::to_string(++serial);
  out_ = base + ".out";
  err_ = base + ".err";
  const std::string in = base + ".in";
  std::ofstream(in, std::ios::binary) << options.input;
  // The error file must exist before the spawn so that its device and inode can be put into
  // JOURNAL_STREAM. The child's open truncates it but keeps the inode, so the numbers still match.
  std::ofstream(err_, std::ios::binary).flush();
  struct stat info {};
  ::stat(err_.c_str(), &info);
  // The options come before the inherited variables, so a lookup that takes the first match, as
  // getenv does, finds them.
  std::vector<std::string> env = options.env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& entry : env) {
    if (entry == "JOURNAL_STREAM=err") {
      entry = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed start does not throw here: the pid becomes -1 and wait() returns -1.
  if (::posix_spawnp(&pid_, argvp[0], &actions, nullptr, argvp.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

SpawnedProgram::~SpawnedProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

int SpawnedProgram::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A program ended by SIGKILL (9) gives 137, as a shell reports it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void SpawnedProgram::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

std::string SpawnedProgram::out() const { return readFile(out_); }
std::string SpawnedProgram::err() const { return readFile(err_); }

bool SpawnedProgram::waitFor(const std::string& text, bool inErr, int count) const {
  // 1000 tries 10 ms apart make the ten seconds; each try reads the whole file again.
  for (int i = 0; i < 1000; ++i) {
    if (countOf(inErr ? err() : out(), text) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace tey::testing
