// The live filter on real traffic: two network namespaces joined by a veth pair, a bulk server
// in one, the filter and a real client started from a Fetcher.app bundle in the other. Only
// addresses from 198.18.0.0/15, 2001:db8::/32 and loopback are used.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

extern char** environ;

namespace tey {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

using testing::countOf;

// A program started inside a network namespace, its output in files.
class NsProcess : public testing::SpawnedProgram {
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
bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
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

class LiveFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and netfilter";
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
    testing::copyExecutable(TEY_FETCH, fetcher_);
    dir_.write("Applications/Fetcher.app/Contents/Info.plist",
               testing::infoPlist("com.example.Fetcher"));
    tool_ = (dir_.path() / "bin/fetch").string();
    testing::copyExecutable(TEY_FETCH, tool_);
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

  void startFilter(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {TEY_FILTER_HOST, "--config", config().string(),
                                     "--nfqueue",     "7",        "--explain",
                                     "--format",      "json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    filter_ =
        std::make_unique<NsProcess>(dir_, client_, argv, NsProcess::Options{"", {applications()}});
    if (!filter_->waitFor("tey-filter-host: "))
      FAIL() << "the filter did not start: " << filter_->err();
    if (filter_->err().find("cannot filter") != std::string::npos) {
      GTEST_SKIP() << "this kernel cannot queue packets: " << filter_->err();
    }
    ASSERT_TRUE(filter_->waitFor("filtering the connections")) << filter_->err();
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
  }

  std::filesystem::path config() const { return dir_.path() / "config.plist"; }
  std::string applications() const { return "XDG_DATA_DIRS=" + (dir_.path() / "share").string(); }

  // Blocks com.example.Fetcher until the given moment (seconds since 1970), or nothing.
  void writeConfig(const std::string& until) {
    std::string body = "<dict><key>blocked</key><dict>";
    if (!until.empty()) body += "<key>com.example.Fetcher</key><real>" + until + "</real>";
    body += "<key>com.example.Other</key><integer>4102444800</integer></dict></dict>";
    const auto temp = dir_.write("config.tmp", testing::xmlPlist(body));
    std::filesystem::rename(temp, config());
  }
  void blockAndWait(const std::string& until) {
    const auto seen = countOf(filter_->err(), "Blocked set now has");
    writeConfig(until);
    ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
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

std::string inSeconds(double seconds) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(now + seconds);
}

TEST_F(LiveFilterTest, BlocksNewConnectionsOfTheBlockedAppOnly) {
  for (const char* server : {"198.18.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(server);
    EXPECT_THAT(fetch(fetcher_, server, "8080", "1000000"), StartsWith("ok 1000000"));
    blockAndWait("4102444800");
    const auto start = Clock::now();
    EXPECT_THAT(fetch(fetcher_, server, "8080", "1000000"), StartsWith("error ECONN"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2))
        << "a blocked connection fails at once";
    EXPECT_THAT(fetch(tool_, server, "8080", "1000000"), StartsWith("ok 1000000"))
        << "another application is not blocked";
    EXPECT_THAT(fetch(fetcher_, "127.0.0.1", "8081", "100000"), StartsWith("ok 100000"))
        << "loopback passes while blocked";
    EXPECT_THAT(fetch(fetcher_, "::1", "8081", "100000"), StartsWith("ok 100000"));
    blockAndWait("");
  }
  const auto out = filter_->out();
  EXPECT_THAT(out, HasSubstr(R"("verdict":"drop","why":{"decidedBy":"blocked")"));
  EXPECT_THAT(out, HasSubstr(R"("bundleIdentifier":"com.example.Fetcher")"));
  EXPECT_THAT(out, HasSubstr(R"("decidedBy":"local-destination")"));
  // A program of no bundle and no desktop file is still known, by its executable.
  EXPECT_THAT(out, HasSubstr(R"({"id":"exe:)" + std::filesystem::canonical(tool_).string() +
                             R"(","source":"executable"})"));
  EXPECT_THAT(out, HasSubstr(R"({"id":"com.example.Fetcher","source":"bundle"})"));
}

TEST_F(LiveFilterTest, ConnectionsSucceedAgainOnceTheBlockExpires) {
  blockAndWait(inSeconds(3));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("error ECONN"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1000"), StartsWith("ok 1000"));
}

// A busy download is cut as soon as the block is read, as an idle connection is: its packets
// pass in the kernel, and the change decides it again.
TEST_F(LiveFilterTest, ABlockCutsABusyDownloadAtOnce) {
  for (const char* server : {"198.18.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(server);
    // 64 MiB at 16 KiB a millisecond: about four seconds.
    NsProcess download(dir_, client_, {fetcher_, server, "8080", "67108864", "16"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    blockAndWait("4102444800");
    const auto blocked = Clock::now();
    download.wait();
    const auto cut = Clock::now() - blocked;
    EXPECT_THAT(download.out(), StartsWith("error ECONN"));
    // Scheduling only: the benchmark measures the cut itself.
    EXPECT_LT(cut, std::chrono::milliseconds(300));
    blockAndWait("");
  }
  EXPECT_THAT(filter_->out(), HasSubstr(R"("event":"data","flow")"));
  EXPECT_THAT(filter_->out(), HasSubstr(R"("verdict":"drop","why":{"decidedBy":"blocked")"));
}

// A connection on the ends of one the filter remembers is a new flow all the same: after a
// watched TCP or UDP flow, and after a UDP flow of a program outside any bundle, whose
// connection entry was marked allowed.
TEST_F(LiveFilterTest, ReusedEndsAreDecidedAsTheNewConnectionTheyAre) {
  struct Case {
    const char* name;
    std::string first;  // the program of the earlier flow
    std::vector<std::string> options;
    const char* server;
  };
  const Case cases[] = {
      {"tcp after a watched flow", fetcher_, {"--from", "45001"}, "198.18.0.1"},
      {"tcp6 after a watched flow", fetcher_, {"--from", "45002"}, "2001:db8::1"},
      {"udp after a watched flow", fetcher_, {"--udp", "--from", "45003"}, "198.18.0.1"},
      {"udp after an unbundled flow", tool_, {"--udp", "--from", "45004"}, "198.18.0.1"},
      {"udp6 after an unbundled flow", tool_, {"--udp", "--from", "45005"}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(fetch(c.first, c.server, "8080", "200000", "0", c.options), StartsWith("ok"));
    blockAndWait("4102444800");
    // Less than the earlier flow's next window: only a decision as a new flow cuts it.
    EXPECT_THAT(fetch(fetcher_, c.server, "8080", "50000", "0", c.options), StartsWith("error"));
    blockAndWait("");
  }
  EXPECT_THAT(filter_->err(), HasSubstr("Dropping flows of com.example.Fetcher (blocked)"));
}

// A block that begins while a connection is idle cuts it at once, not at its next window.
TEST_F(LiveFilterTest, ABlockCutsAnIdleConnectionAtOnce) {
  for (const char* server : {"198.18.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(server);
    NsProcess idle(dir_, client_, {fetcher_, server, "8080", "1000", "0", "--idle", "20000"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto blocked = Clock::now();
    blockAndWait("4102444800");
    ASSERT_TRUE(idle.waitFor("error ECONN", false)) << idle.out();
    // The configuration's own reading is in this figure; the benchmark measures the cut.
    EXPECT_LT(Clock::now() - blocked, std::chrono::seconds(1));
    blockAndWait("");
  }
}

// A UDP flow cut while it runs leaves nothing refused behind: once unblocked, the same
// application, and another program on the same port, go through.
TEST_F(LiveFilterTest, ACutUdpFlowLeavesNothingRefusedBehind) {
  const std::vector<std::string> udp = {"--udp", "--from", "45020"};
  NsProcess stream(dir_, client_,
                   {fetcher_, "198.18.0.1", "8080", "20000000", "0", "--udp", "--from", "45020"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  blockAndWait("4102444800");
  stream.wait();
  EXPECT_THAT(stream.out(), StartsWith("error"));
  blockAndWait("");
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "100000", "0", udp), StartsWith("ok"));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "100000", "0", udp), StartsWith("ok"));
}

// Every signal that ends the program takes its rules with it.
TEST_F(LiveFilterTest, EveryStopSignalRemovesTheRules) {
  const auto rules = [&] {
    std::string listed;
    run({"ip", "netns", "exec", client_, "iptables", "-S"}, &listed);
    std::string listed6;
    run({"ip", "netns", "exec", client_, "ip6tables", "-S"}, &listed6);
    return listed + listed6;
  };
  for (const int signal : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    if (!filter_) {
      filter_ = std::make_unique<NsProcess>(
          dir_, client_,
          std::vector<std::string>{TEY_FILTER_HOST, "--config", config().string(), "--nfqueue",
                                   "7"});
      ASSERT_TRUE(filter_->waitFor("filtering the connections")) << filter_->err();
    }
    EXPECT_THAT(rules(), HasSubstr("TEY_FILTER_7"));
    filter_->signal(signal);
    EXPECT_EQ(filter_->wait(), 0);
    filter_.reset();
    EXPECT_THAT(rules(), Not(HasSubstr("TEY_FILTER")));
  }
}

// IPv6 extension headers that a process can put on its own packets do not hide its connection.
TEST_F(LiveFilterTest, IPv6ExtensionHeadersDoNotHideAConnection) {
  // The server accepts segment routing headers whose only segment is itself.
  std::string said;
  ASSERT_TRUE(run(
      {"ip", "netns", "exec", server_, "sysctl", "-qw", "net.ipv6.conf.all.seg6_enabled=1"}, &said))
      << said;
  ASSERT_TRUE(run({"ip", "netns", "exec", server_, "sh", "-c",
                   "'for f in /proc/sys/net/ipv6/conf/*/seg6_enabled; do echo 1 > $f; done'"},
                  &said))
      << said;
  for (const char* header : {"hbh", "dst", "rthdr"}) {
    SCOPED_TRACE(header);
    const std::vector<std::string> options = {"--ipv6-header", header};
    EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1000000", "0", options),
                StartsWith("ok 1000000"));
    blockAndWait("4102444800");
    EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "10000000", "0", options),
                StartsWith("error ECONN"));
    blockAndWait("");
  }
}

// The owner of a connection is whoever holds its socket now: a child the opener handed it to.
TEST_F(LiveFilterTest, ABlockCutsAConnectionHandedToAChildWhoseParentLeft) {
  NsProcess download(dir_, client_,
                     {fetcher_, "198.18.0.1", "8080", "67108864", "16", "--handoff"});
  EXPECT_EQ(download.wait(), 0);
  EXPECT_THAT(download.out(), StartsWith("handed off"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto blocked = Clock::now();
  blockAndWait("4102444800");
  ASSERT_TRUE(download.waitFor("error ECONN", false)) << download.out() << filter_->err();
  EXPECT_LT(Clock::now() - blocked, std::chrono::seconds(2));
}

// A socket that no process holds for a moment (passed over a Unix socket) is looked for again
// before its connection is taken as having no owner.
TEST_F(LiveFilterTest, ASocketHiddenWhileTheFilterLooksIsFoundAgain) {
  const std::vector<std::string> hide = {"--hide", "50"};
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000", "0", hide), StartsWith("ok 1000"));
  blockAndWait("4102444800");
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000", "0", hide),
                StartsWith("error ECONN"));
  }
}

// The rules belong to the filter that made them: a second one on the same queue number starts
// nothing and leaves the first filtering.
TEST_F(LiveFilterTest, ASecondFilterOnTheSameQueueRefusesToStart) {
  NsProcess second(dir_, client_,
                   {TEY_FILTER_HOST, "--config", config().string(), "--nfqueue", "7"});
  ASSERT_TRUE(second.waitFor("not starting")) << second.err();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.err(), HasSubstr("another program is filtering through it"));
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("error ECONN"));
  blockAndWait("");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

// Fail-open: while the filter cannot keep up (stopped here), the queue fills and packets pass
// without a verdict. Once it runs again, that is counted and logged at the error level.
TEST_F(LiveFilterTest, PacketsThatPassAFullQueueAreCountedAndLogged) {
  expectOverflow_ = true;
  filter_->signal(SIGSTOP);
  // Every packet of a connection not decided yet is queued: 20,000 of them fill the queue.
  const auto sent = fetch(tool_, "198.18.0.1", "8080", "10240000", "0", {"--udp", "--flood"});
  filter_->signal(SIGCONT);
  EXPECT_THAT(sent, StartsWith("sent "));
  ASSERT_TRUE(filter_->waitFor("overflowed")) << filter_->err();
  EXPECT_THAT(filter_->err(), HasSubstr("[host] <Error> queue 7 overflowed: "));
}

// Fail-open: a filter that dies lets new traffic pass, a blocked application's too; started
// again, it replaces what the dead one left and filters again.
TEST_F(LiveFilterTest, AKilledFilterLetsTrafficPassUntilItStartsAgain) {
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("error ECONN"));
  filter_->signal(SIGKILL);
  EXPECT_EQ(filter_->wait(), 128 + SIGKILL);
  filter_.reset();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1000"), StartsWith("ok 1000"));
  startFilter();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("error ECONN"));
}

// Several queues, one thread each: connections spread over them by their addresses, and every
// queue's connections are decided, and cut when a block begins, as with one. The thread
// sanitizer build runs this case too.
TEST_F(LiveFilterTest, SeveralQueuesDecideTogether) {
  filter_->terminate();
  ASSERT_EQ(filter_->wait(), 0) << filter_->err();
  filter_.reset();
  std::vector<std::string> servers = {"2001:db8::1"};
  for (int i = 11; i <= 14; ++i) {
    const std::string address = "198.18.0." + std::to_string(i);
    ASSERT_TRUE(run({"ip", "-n", server_, "addr", "add", address + "/24", "dev",
                     "tva" + std::to_string(::getpid())}));
    servers.push_back(address);
  }
  startFilter({"--queue-balance"});
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (cores > 1) {
    EXPECT_THAT(filter_->err(), HasSubstr("through queue 7-" + std::to_string(6 + cores)));
  }
  const auto fetchAll = [&](const std::string& program) {
    std::vector<std::unique_ptr<NsProcess>> running;
    for (const auto& server : servers) {
      running.push_back(std::make_unique<NsProcess>(
          dir_, client_, std::vector<std::string>{program, server, "8080", "200000"}));
    }
    std::vector<std::string> outs;
    for (auto& process : running) {
      process->wait();
      outs.push_back(process->out());
    }
    return outs;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<NsProcess>> idle;
    for (const auto& server : servers) {
      idle.push_back(std::make_unique<NsProcess>(
          dir_, client_,
          std::vector<std::string>{fetcher_, server, "8080", "1000", "0", "--idle", "20000"}));
    }
    for (auto& process : idle) ASSERT_TRUE(process->waitFor("connected", false));
    for (const auto& out : fetchAll(fetcher_)) EXPECT_THAT(out, StartsWith("ok 200000"));
    blockAndWait("4102444800");
    for (auto& process : idle)
      EXPECT_TRUE(process->waitFor("error ECONN", false)) << process->out();
    for (const auto& out : fetchAll(fetcher_)) EXPECT_THAT(out, StartsWith("error ECONN"));
    for (const auto& out : fetchAll(tool_)) EXPECT_THAT(out, StartsWith("ok 200000"));
    blockAndWait("");
  }
}

// Steps the wall clock and steps it back again when it goes; skips where it may not be set.
class ClockStep {
 public:
  explicit ClockStep(std::chrono::seconds by) : by_(by) { ok_ = step(by_); }
  ~ClockStep() {
    if (ok_) step(-by_);
  }
  bool ok() const { return ok_; }

 private:
  static bool step(std::chrono::seconds by) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += by.count();
    return ::clock_settime(CLOCK_REALTIME, &now) == 0;
  }
  std::chrono::seconds by_;
  bool ok_ = false;
};

// A clock set back can make a block that had ended count again: a connection opened after it
// ended is cut at once, though it sends nothing.
TEST_F(LiveFilterTest, AClockSetBackCutsAConnectionWhoseBlockCountsAgain) {
  blockAndWait(inSeconds(-30));
  NsProcess idle(dir_, client_, {fetcher_, "198.18.0.1", "8080", "1000", "0", "--idle", "20000"});
  ASSERT_TRUE(idle.waitFor("connected", false)) << idle.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(idle.out(), Not(HasSubstr("error")));
  const auto stepped = Clock::now();
  ClockStep back(std::chrono::seconds(-60));
  if (!back.ok()) GTEST_SKIP() << "the wall clock cannot be set here";
  ASSERT_TRUE(idle.waitFor("error ECONN", false)) << idle.out();
  EXPECT_LT(Clock::now() - stepped, std::chrono::seconds(1));
}

// A process that becomes a blocked application (exec) while it holds a connection open has
// that connection cut at once, though it sends nothing.
TEST_F(LiveFilterTest, AProcessThatExecsIntoABlockedApplicationIsCut) {
  blockAndWait("4102444800");
  NsProcess process(
      dir_, client_,
      {tool_, "198.18.0.1", "8080", "1000", "0", "--exec", fetcher_, "--idle", "20000"});
  ASSERT_TRUE(process.waitFor("holding", false)) << process.out();
  const auto became = Clock::now();
  ASSERT_TRUE(process.waitFor("error ECONN", false)) << process.out();
  EXPECT_LT(Clock::now() - became, std::chrono::seconds(1));
  EXPECT_THAT(filter_->err(), HasSubstr("Dropping flows of com.example.Fetcher (blocked)"));
}

}  // namespace
}  // namespace tey

namespace tey {
namespace {

// A desktop session's application, in the unit GNOME Shell would have started it in, blocked
// and unblocked through the companion command; a system service passes whatever it runs.
TEST_F(LiveFilterTest, AnApplicationUnitIsBlockedAndUnblockedByTheCompanionCommand) {
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  const std::string scope =
      "user.slice/user-1000.slice/user@1000.service/app.slice/"
      "app-gnome-com.example.Editor-4242.scope";
  const std::string service = "system.slice/tey-probe.service";
  const std::string tool = std::filesystem::canonical(tool_).string();
  // Moved into the cgroup before entering the namespace, whose own /sys shows no cgroups.
  const auto in = [&](const std::string& place, std::vector<std::string> argv) {
    std::vector<std::string> all = {
        "sh",   "-c",   "echo $$ > " + tree->procsFile(place) + " && exec \"$@\"",
        "sh",   "ip",   "netns",
        "exec", client_};
    all.insert(all.end(), argv.begin(), argv.end());
    return std::make_unique<testing::SpawnedProgram>(dir_.path().string(), all);
  };
  const auto fetchIn = [&](const std::string& place) {
    auto program = in(place, {tool, "198.18.0.1", "8080", "100000"});
    program->wait();
    return program->out();
  };
  const auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TEY_FILTER_CTL, "--config", config().string()});
    testing::SpawnedProgram program(dir_.path().string(), args,
                                    testing::SpawnedProgram::Options{"", {applications()}});
    EXPECT_EQ(program.wait(), 0) << program.err();
    return program.out();
  };

  auto idle = in(scope, {tool, "198.18.0.1", "8080", "1000", "0", "--idle", "20000"});
  ASSERT_TRUE(idle->waitFor("connected", false)) << idle->out() << idle->err();
  const auto apps = nlohmann::json::parse(ctl({"--json", "apps"}));
  bool listed = false;
  for (const auto& app : apps) {
    if (app["id"] != "com.example.Editor") continue;
    listed = true;
    EXPECT_EQ(app["source"], "app-unit");
    EXPECT_GE(app["connections"].get<int>(), 1);
    EXPECT_EQ(app["verdict"], "not-blocked");
  }
  EXPECT_TRUE(listed) << apps.dump();

  // The same executable is blocked too: only the system service's copy passes.
  const auto seen = countOf(filter_->err(), "Blocked set now has");
  const auto start = Clock::now();
  ctl({"block", "com.example.Editor", "exe:" + tool, "--for", "1h"});
  ASSERT_TRUE(idle->waitFor("error ECONN", false)) << idle->out();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "the open connection is cut at once";
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1));
  EXPECT_THAT(fetchIn(scope), StartsWith("error ECONN"));
  EXPECT_THAT(fetchIn(service), StartsWith("ok 100000")) << "a system service is exempt";
  EXPECT_THAT(filter_->err(), HasSubstr("Dropping flows of com.example.Editor (blocked)"));
  EXPECT_THAT(filter_->out(), HasSubstr(R"({"id":"com.example.Editor","source":"app-unit"})"));
  EXPECT_THAT(filter_->out(), HasSubstr(R"("decidedBy":"system-service")"));

  ctl({"unblock", "com.example.Editor", "exe:" + tool});
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 2));
  EXPECT_THAT(fetchIn(scope), StartsWith("ok 100000"));
}

}  // namespace
}  // namespace tey

namespace tey {
namespace {

// The ways through that the filter closes, tried as an ordinary user would, where the way
// needs no root: nobody (65534) runs the clients.
class LiveFilterBypassTest : public LiveFilterTest {
 protected:
  void SetUp() override {
    LiveFilterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace fs = std::filesystem;
    for (auto path = fs::path(fetcher_); path != dir_.path().parent_path();
         path = path.parent_path()) {
      fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(tool_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir_.path() / "bin", fs::perms::others_exec, fs::perm_options::add);
  }

  static std::vector<std::string> asNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  }
  std::string fetchAsNobody(const std::string& program, const std::string& host,
                            const std::string& port, const std::string& bytes,
                            const std::vector<std::string>& options) {
    std::vector<std::string> argv = {program, host, port, bytes, "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    NsProcess process(dir_, client_, asNobody(argv));
    process.wait();
    std::string out = process.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The filter again, with the eBPF socket owners or with /proc alone.
  void restartFilter(bool ebpf) {
    filter_->terminate();
    ASSERT_EQ(filter_->wait(), 0) << filter_->err();
    filter_.reset();
    startFilter(ebpf ? std::vector<std::string>{} : std::vector<std::string>{"--no-ebpf"});
    if (ebpf) {
      ASSERT_THAT(filter_->err(), Not(HasSubstr("cannot load the eBPF"))) << filter_->err();
    }
  }
};

// Microseconds since 1970 that a line of fetch's output ends with ("reading at T", "error X
// after N bytes at T").
long long microsAfter(const std::string& out, const std::string& start) {
  const auto line = out.find(start);
  if (line == std::string::npos) return -1;
  const auto at = out.find(" at ", line);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 4);
}

// A holder that /proc does not show where the filter used to look: a process whose first
// thread has ended, and a socket made straight into an io_uring's file table. New connections
// are refused and a download under way is cut, with the kernel's record of socket makers and
// with /proc alone.
TEST_F(LiveFilterBypassTest, HoldersThatHideFromProcAreFound) {
  for (const bool ebpf : {true, false}) {
    restartFilter(ebpf);
    for (const char* way : {"--thread", "--uring"}) {
      SCOPED_TRACE(std::string(ebpf ? "ebpf " : "proc ") + way);
      EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "100000", {way}),
                  StartsWith("ok 100000"));
      NsProcess download(dir_, client_,
                         asNobody({fetcher_, "198.18.0.1", "8080", "67108864", "16", way}));
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      blockAndWait("4102444800");
      const auto blocked = Clock::now();
      download.wait();
      EXPECT_THAT(download.out(), HasSubstr("error ECONN")) << "a download under way is cut";
      EXPECT_LT(Clock::now() - blocked, std::chrono::seconds(1));
      EXPECT_THAT(fetchAsNobody(fetcher_, "2001:db8::1", "8080", "100000", {way}),
                  StartsWith("error ECONN"));
      blockAndWait("");
    }
  }
}

// A socket parked in a Unix socket, held by no process, for longer than the filter looks.
TEST_F(LiveFilterBypassTest, ASocketParkedLongerThanTheFilterLooksIsStillDecided) {
  for (const bool ebpf : {true, false}) {
    SCOPED_TRACE(ebpf ? "ebpf" : "proc");
    restartFilter(ebpf);
    blockAndWait("4102444800");
    for (int i = 0; i < 5; ++i) {
      EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "100000", {"--hide", "150"}),
                  StartsWith("error ECONN"));
    }
    blockAndWait("");
  }
}

// Marks belong to the run that set them: a connection an earlier run watched is decided by
// the next one, and cut when a block begins, however the earlier run ended.
TEST_F(LiveFilterBypassTest, ARestartedFilterDecidesConnectionsAnEarlierRunMarked) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    NsProcess download(dir_, client_, {fetcher_, "198.18.0.1", "8080", "134217728", "8"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    filter_->signal(signal);
    filter_->wait();
    filter_.reset();
    startFilter();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    blockAndWait("4102444800");
    const auto blocked = Clock::now();
    ASSERT_TRUE(download.waitFor("error ECONN", false)) << download.out() << filter_->err();
    EXPECT_LT(Clock::now() - blocked, std::chrono::seconds(1));
    blockAndWait("");
  }
}

// A blocked application's UDP socket is cut while a second datagram of its is still queued;
// a new socket on the freed port is decided as the new socket it is, not let through by a
// decision about the cut one's datagram.
TEST_F(LiveFilterBypassTest, ThePortOfACutSocketIsDecidedAfreshForTheNextOne) {
  blockAndWait("4102444800");
  int through = 0;
  for (int i = 0; i < 20; ++i) {
    const auto out = fetchAsNobody(fetcher_, i % 2 ? "2001:db8::1" : "198.18.0.1", "8080", "5120",
                                   {"--udp", "--sacrifice"});
    through += out.starts_with("ok") ? 1 : 0;
  }
  EXPECT_EQ(through, 0);
}

// UDP-Lite and ICMP echo ("ping") sockets are open to any user: they are found and decided
// like UDP.
TEST_F(LiveFilterBypassTest, UdpLiteAndPingSocketsAreDecided) {
  std::string said;
  ASSERT_TRUE(run(
      {"ip", "netns", "exec", client_, "sysctl", "-qw", "'net.ipv4.ping_group_range=0 2147483647'"},
      &said))
      << said;
  const std::vector<std::vector<std::string>> ways = {{"--udp", "--udplite"}, {"--ping"}};
  for (const char* server : {"198.18.0.1", "2001:db8::1"}) {
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(server) + " " + way.back());
      EXPECT_THAT(fetchAsNobody(fetcher_, server, "8080", "51200", way), StartsWith("ok 51200"));
      blockAndWait("4102444800");
      EXPECT_THAT(fetchAsNobody(fetcher_, server, "8080", "51200", way), StartsWith("error"));
      EXPECT_THAT(fetchAsNobody(tool_, server, "8080", "51200", way), StartsWith("ok 51200"))
          << "another program's pass";
      blockAndWait("");
    }
  }
  EXPECT_THAT(filter_->out(), HasSubstr(R"("flow":"icmp 198.18.0.2)"));
  EXPECT_THAT(filter_->out(), HasSubstr(R"("flow":"icmpv6 [2001:db8::2])"));
}

// Eight routing segments on the way out and 160 bytes of options on the way back put the
// ports beyond the copy the filter used to take: every packet passed undecided. (Datagrams:
// this kernel's TCP does not fit such a header into its segments on a veth.)
TEST_F(LiveFilterBypassTest, ALongIPv6HeaderChainDoesNotHideAConnection) {
  std::string said;
  ASSERT_TRUE(run({"ip", "netns", "exec", server_, "sh", "-c",
                   "'for f in /proc/sys/net/ipv6/conf/*/seg6_enabled; do echo 1 > $f; done'"},
                  &said))
      << said;
  servers_.push_back(std::make_unique<NsProcess>(
      dir_, server_, std::vector<std::string>{TEY_BULK_SERVER, "8082", "::", "--long-replies"}));
  ASSERT_TRUE(servers_.back()->waitFor("listening", false));
  const std::vector<std::string> chain = {"--udp", "--ipv6-header", "rthdr8"};
  EXPECT_THAT(fetchAsNobody(fetcher_, "2001:db8::1", "8082", "512000", chain),
              StartsWith("ok 512000"));
  blockAndWait("4102444800");
  EXPECT_THAT(fetchAsNobody(fetcher_, "2001:db8::1", "8082", "512000", chain), StartsWith("error"));
  EXPECT_THAT(fetchAsNobody(tool_, "2001:db8::1", "8082", "512000", chain),
              StartsWith("ok 512000"));
}

// A connection that a blocked application takes over is cut at once: handed over a Unix
// socket by a process that then exits, or inherited by a child that becomes the blocked
// application after its parent has gone.
TEST_F(LiveFilterBypassTest, AConnectionHandedToABlockedApplicationIsCutAtOnce) {
  blockAndWait("4102444800");
  for (const bool ebpf : {true, false}) {
    restartFilter(ebpf);
    for (const char* way : {"--give", "--fork-exec"}) {
      SCOPED_TRACE(std::string(ebpf ? "ebpf " : "proc ") + way);
      NsProcess giver(dir_, client_,
                      asNobody({tool_, "198.18.0.1", "8080", "268435456", "16", way, fetcher_}));
      giver.wait();
      ASSERT_TRUE(giver.waitFor("error", false)) << giver.out();
      const auto reading = microsAfter(giver.out(), "reading at");
      const auto cut = microsAfter(giver.out(), "error ");
      ASSERT_GT(reading, 0) << giver.out();
      EXPECT_LT(cut - reading, 100'000) << giver.out();
      EXPECT_THAT(giver.out(), HasSubstr("error ECONN"));
    }
  }
}

// With --on-overload drop, a full queue drops what it cannot take: a blocked application's
// new connection waits for room and is then refused, instead of passing undecided.
TEST_F(LiveFilterBypassTest, WithOnOverloadDropAFullQueueLetsNothingThrough) {
  expectOverflow_ = true;
  filter_->terminate();
  ASSERT_EQ(filter_->wait(), 0);
  filter_.reset();
  startFilter({"--on-overload", "drop"});
  blockAndWait("4102444800");
  filter_->signal(SIGSTOP);
  const auto flood = fetch(tool_, "198.18.0.1", "8080", "10240000", "0", {"--udp", "--flood"});
  EXPECT_THAT(flood, StartsWith("sent "));
  NsProcess blocked(dir_, client_, asNobody({fetcher_, "198.18.0.1", "8080", "1000", "0"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  filter_->signal(SIGCONT);
  blocked.wait();
  EXPECT_THAT(blocked.out(), StartsWith("error ECONN"));
}

}  // namespace
}  // namespace tey
