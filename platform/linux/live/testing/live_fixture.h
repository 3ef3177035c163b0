// The live filter on real traffic: two network namespaces joined by a veth pair, a bulk server
// in one, the filter and a real client started from a Fetcher.app bundle in the other. Only
// addresses from 198.18.0.0/15, 2001:db8::/32 and loopback are used. Each case needs root.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/identity/unit_names.h"

namespace tey::testing {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// A blocked application's connect, failed: reset by the firewall (the queue decided it) or
// refused by the kernel (EPERM: the process was decided before it connected).
inline ::testing::Matcher<const std::string&> FailsAsBlocked() {
  return ::testing::AnyOf(StartsWith("error ECONN"), StartsWith("error EPERM"));
}

// A program started inside a network namespace, its output in files.
class NsProcess : public SpawnedProgram {
 public:
  NsProcess(const TempDir& dir, const std::string& ns, const std::vector<std::string>& argv,
            Options options = {})
      : SpawnedProgram(dir.path().string(), inNamespace(ns, argv), std::move(options)) {}
  void terminate() { signal(SIGTERM); }

 private:
  static std::vector<std::string> inNamespace(const std::string& ns,
                                              const std::vector<std::string>& argv) {
    std::vector<std::string> all = {"ip", "netns", "exec", ns};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }
};

// Runs a command (arguments without shell metacharacters); true when it exits 0. Its output,
// standard error included, goes to output when asked for, so a failure can say why.
inline bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::string command;
  for (const auto& a : argv) command += a + " ";
  FILE* pipe = ::popen((command + "2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    text.append(buffer, n);
  const int status = ::pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (output) *output = text;
  return status == 0;
}

// How the filter under test decides: with its eBPF program (the kernel's record of socket
// makers and its verdicts at connect, where this kernel loads it) or with /proc and the queue
// alone (--no-ebpf).
enum class LivePath { kernel, queue };

// How the path is named in test names ("…/kernel", "…/queue").
inline void PrintTo(LivePath path, std::ostream* out) {
  *out << (path == LivePath::kernel ? "kernel" : "queue");
}

class LiveFilterTest : public ::testing::TestWithParam<LivePath> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and netfilter";
    // The clients stand for applications, so they must not run in a system service's cgroup,
    // whoever runs the tests; everything the test starts runs in a cgroup of its own.
    std::string why;
    ownCgroup_ = enterOwnCgroup(why);
    if (!ownCgroup_ && isSystemService(CgroupTree::ofThisProcess())) {
      GTEST_SKIP() << "the test runs in a system service's cgroup and cannot leave it: " << why;
    }
    const std::string id = std::to_string(::getpid());
    server_ = "teys" + id;
    client_ = "teyc" + id;
    std::string said;
    if (!run({"ip", "netns", "add", server_}, &said))
      GTEST_SKIP() << "cannot make network namespaces here: " << said;
    namespacesMade_ = true;
    // In a chroot, ip netns exec cannot remount / and fails; say so in its own words.
    if (!run({"ip", "netns", "exec", server_, "true"}, &said))
      GTEST_SKIP() << "cannot run programs in a network namespace here: " << said;
    const std::string a = "tva" + id;
    const std::string b = "tvb" + id;
    ASSERT_TRUE(run({"ip", "netns", "add", client_}));
    ASSERT_TRUE(run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}));
    ASSERT_TRUE(run({"ip", "link", "set", a, "netns", server_}));
    ASSERT_TRUE(run({"ip", "link", "set", b, "netns", client_}));
    ASSERT_TRUE(run({"ip", "-n", server_, "addr", "add", "198.18.0.1/24", "dev", a}));
    ASSERT_TRUE(run({"ip", "-n", client_, "addr", "add", "198.18.0.2/24", "dev", b}));
    ASSERT_TRUE(run({"ip", "-n", server_, "addr", "add", "2001:db8::1/64", "dev", a, "nodad"}));
    ASSERT_TRUE(run({"ip", "-n", client_, "addr", "add", "2001:db8::2/64", "dev", b, "nodad"}));
    for (const auto& [ns, dev] : {std::pair(server_, a), std::pair(client_, b)}) {
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", "lo", "up"}));
      ASSERT_TRUE(run({"ip", "-n", ns, "link", "set", dev, "up"}));
    }

    fetcher_ = (dir_.path() / "Applications/Fetcher.app/Contents/MacOS/Fetcher").string();
    copyExecutable(TEY_FETCH, fetcher_);
    dir_.write("Applications/Fetcher.app/Contents/Info.plist", infoPlist("com.example.Fetcher"));
    tool_ = (dir_.path() / "bin/fetch").string();
    copyExecutable(TEY_FETCH, tool_);
    writeConfig("");
    // The filter finds owners by the path a process sees itself at; where the namespace shows
    // paths with another prefix (a chroot), no bundle can be recognised, so nothing here holds.
    std::string seen;
    const auto real = std::filesystem::canonical(tool_).string();
    if (!run({"ip", "netns", "exec", client_, tool_, "--exe"}, &seen) || seen != real) {
      GTEST_SKIP() << "programs in a network namespace here see their path as \"" << seen
                   << "\", not \"" << real << "\" (a chroot?)";
    }

    servers_.push_back(std::make_unique<NsProcess>(
        dir_, server_, std::vector<std::string>{TEY_BULK_SERVER, "8080"}));
    servers_.push_back(std::make_unique<NsProcess>(
        dir_, client_, std::vector<std::string>{TEY_BULK_SERVER, "8081"}));
    ASSERT_TRUE(servers_[0]->waitFor("listening", false));
    ASSERT_TRUE(servers_[1]->waitFor("listening", false));

    // The applications installed here: one, known to the desktops by its ID.
    dir_.write("share/applications/com.example.Editor.desktop",
               "[Desktop Entry]\nType=Application\nName=Editor\nExec=/opt/editor/editor\n");
    startFilter();
  }

  void startFilter(const std::vector<std::string>& extra = {},
                   const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {TEY_FILTER_HOST, "--config", config().string(),
                                     "--nfqueue",     "7",        "--explain",
                                     "--format",      "json"};
    if (GetParam() == LivePath::queue) argv.push_back("--no-ebpf");
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> all = {applications()};
    all.insert(all.end(), env.begin(), env.end());
    filter_ = std::make_unique<NsProcess>(dir_, client_, argv, NsProcess::Options{"", all});
    if (!filter_->waitFor("tey-filter-host: "))
      FAIL() << "the filter did not start: " << filter_->err();
    if (const std::string log = filter_->err(); log.find("cannot filter") != std::string::npos) {
      // The filter's one line that says why, not its whole log.
      const auto from = log.rfind('\n', log.find("cannot filter"));
      const auto start = from == std::string::npos ? 0 : from + 1;
      GTEST_SKIP() << "this kernel cannot queue packets: "
                   << log.substr(start, log.find('\n', start) - start);
    }
    ASSERT_TRUE(filter_->waitFor("filtering the connections")) << filter_->err();
  }

  // Stops the filter as its service would be stopped, and starts it again so.
  void restartFilter(const std::vector<std::string>& extra = {},
                     const std::vector<std::string>& env = {}) {
    filter_->terminate();
    EXPECT_EQ(filter_->wait(), 0) << filter_->err();
    filter_.reset();
    startFilter(extra, env);
  }

  void TearDown() override {
    if (filter_) {
      filter_->signal(SIGCONT);  // in case a case stopped it and failed before going on
      filter_->terminate();
      EXPECT_EQ(filter_->wait(), 0);
      // Every packet the rules sent to the queue reached it, unless the case filled it.
      if (!expectOverflow_) {
        EXPECT_THAT(filter_->err(), Not(HasSubstr("overflowed")));
      }
      filter_.reset();
    }
    servers_.clear();
    if (namespacesMade_) {
      run({"ip", "netns", "del", server_});
      run({"ip", "netns", "del", client_});
    }
    ownCgroup_.reset();
  }

  // Why the filter runs without its eBPF program, in the filter's own words; nothing where it
  // loaded it. A skip quotes this, not the filter's whole log.
  std::optional<std::string> whyNoKernelRecord() const {
    const std::string log = filter_->err();
    if (log.find("socket owners: the kernel's record") != std::string::npos) return std::nullopt;
    const std::string said = "cannot be loaded: ";
    const auto at = log.find(said);
    if (at == std::string::npos) return "the filter did not say how it finds socket owners";
    std::string reason = log.substr(at + said.size(), log.find('\n', at) - at - said.size());
    if (reason.ends_with(")")) reason.pop_back();
    return reason;
  }

  std::filesystem::path config() const { return dir_.path() / "config.plist"; }
  std::string applications() const { return "XDG_DATA_DIRS=" + (dir_.path() / "share").string(); }

  // Blocks com.example.Fetcher until the given moment (seconds since 1970), or nothing.
  void writeConfig(const std::string& until) {
    std::string body = "<dict><key>blocked</key><dict>";
    if (!until.empty()) body += "<key>com.example.Fetcher</key><real>" + until + "</real>";
    body += "<key>com.example.Other</key><integer>4102444800</integer></dict></dict>";
    const auto temp = dir_.write("config.tmp", xmlPlist(body));
    std::filesystem::rename(temp, config());
  }
  // Blocks these IDs (and nothing else) for a long time, and waits until the filter has them.
  // more: other keys of the configuration, as XML.
  void blockAndWaitFor(const std::vector<std::string>& ids, const std::string& more = "") {
    const auto seen = countOf(filter_->err(), "Blocked set now has");
    std::string body = "<dict>" + more + "<key>blocked</key><dict>";
    for (const auto& id : ids) body += "<key>" + id + "</key><integer>4102444800</integer>";
    body += "</dict></dict>";
    std::filesystem::rename(dir_.write("config.tmp", xmlPlist(body)), config());
    ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  }
  void blockAndWait(const std::string& until) {
    const auto seen = countOf(filter_->err(), "Blocked set now has");
    writeConfig(until);
    ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  }

  // Waits until the client namespace tracks no connection of this local port, as the filter
  // makes it once it hears that the port's socket closed (no mark outlives its socket); false
  // if one is still tracked after ten seconds. The kernel tells of a close through a worker
  // of its own, so on a busy machine this takes more than the few milliseconds it takes here.
  // Where the kernel lists no tracked connections in /proc, it waits for nothing.
  bool waitUntilUntracked(int localPort) {
    const std::string port = "port=" + std::to_string(localPort) + " ";
    for (int i = 0; i < 1000; ++i) {
      std::string tracked;
      if (!run({"ip", "netns", "exec", client_, "cat", "/proc/net/nf_conntrack"}, &tracked)) {
        return true;
      }
      bool found = false;
      for (std::size_t at = tracked.find(port); at != std::string::npos && !found;
           at = tracked.find(port, at + 1)) {
        // "port=N " is the end of " sport=N " or " dport=N ".
        found = at >= 2 && (tracked.compare(at - 2, 6, " sport") == 0 ||
                            tracked.compare(at - 2, 6, " dport") == 0);
      }
      if (!found) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Runs a fetch in the client namespace; answers its one line of output.
  std::string fetch(const std::string& program, const std::string& host, const std::string& port,
                    const std::string& bytes, const std::string& pace = "0",
                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {program, host, port, bytes, pace};
    argv.insert(argv.end(), options.begin(), options.end());
    NsProcess process(dir_, client_, argv);
    process.wait();
    std::string out = process.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::unique_ptr<CgroupTree> ownCgroup_;
  TempDir dir_;
  std::string server_;
  std::string client_;
  bool namespacesMade_ = false;
  bool expectOverflow_ = false;
  std::string fetcher_;
  std::string tool_;
  std::vector<std::unique_ptr<NsProcess>> servers_;
  std::unique_ptr<NsProcess> filter_;
};

// The filter's own wall clock, faked by libfaketime for its process alone (this machine's
// clock is never touched), and set by writing an offset to a file. The real clock
// (CLOCK_BOOTTIME) is left alone, as setting the wall clock leaves it.
class FakedClock {
 public:
  explicit FakedClock(const TempDir& dir) : file_(dir.path() / "faketime") {
    set(std::chrono::seconds(0));
  }
  static std::optional<std::string> library() {
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                             "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1"}) {
      if (std::filesystem::exists(path)) return path;
    }
    return std::nullopt;
  }
  std::vector<std::string> env() const {
    return {"LD_PRELOAD=" + *library(), "FAKETIME_TIMESTAMP_FILE=" + file_.string(),
            "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
            // Sanitizer runtimes want to be loaded first; here the faked clock is.
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
            "TSAN_OPTIONS=verify_interceptors=0"};
  }
  void set(std::chrono::seconds offset) {
    std::ofstream(file_) << (offset.count() >= 0 ? "+" : "") << offset.count() << "\n";
  }

 private:
  std::filesystem::path file_;
};

inline std::string inSeconds(double seconds) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(now + seconds);
}

}  // namespace tey::testing
