// The ways through that the filter closes, tried as an ordinary user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "platform/linux/live/testing/live_fixture.h"

namespace tey {
namespace {

using testing::FailsAsBlocked;
using testing::FakedClock;
using ::testing::HasSubstr;
using testing::inSeconds;
using testing::LiveFilterTest;
using testing::LivePath;
using ::testing::Not;
using testing::NsProcess;
using testing::run;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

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

  // A download that giver (run as nobody) hands, the way given, to the blocked Fetcher: cut
  // within 100 ms of the Fetcher's first read.
  void expectHandedConnectionCut(const std::string& giver, const char* way,
                                 const std::vector<std::string>& environment = {});
};

// Microseconds since 1970 that a line of fetch's output ends with ("reading at T", "error X
// after N bytes at T").
long long microsAfter(const std::string& out, const std::string& start) {
  const auto line = out.find(start);
  if (line == std::string::npos) return -1;
  const auto at = out.find(" at ", line);
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 4);
}

void LiveFilterBypassTest::expectHandedConnectionCut(const std::string& giver, const char* way,
                                                     const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {giver, "198.18.0.1", "8080", "268435456", "16", way, fetcher_};
  if (!environment.empty()) {
    argv.insert(argv.begin(), environment.begin(), environment.end());
    argv.insert(argv.begin(), "/usr/bin/env");
  }
  NsProcess run(dir_, client_, asNobody(argv));
  run.wait();
  ASSERT_TRUE(run.waitFor("error", false)) << run.out() << run.err();
  const auto reading = microsAfter(run.out(), "reading at");
  const auto cut = microsAfter(run.out(), "error ");
  ASSERT_GT(reading, 0) << run.out();
  EXPECT_LT(cut - reading, 100'000) << run.out();
  EXPECT_THAT(run.out(), HasSubstr("error ECONN"));
}

// A holder that /proc does not show where the filter used to look: a process whose first
// thread has ended, and a socket made straight into an io_uring's file table. New connections
// are refused and a download under way is cut, with the kernel's record of socket makers and
// with /proc alone.
TEST_P(LiveFilterBypassTest, HoldersThatHideFromProcAreFound) {
  for (const char* way : {"--thread", "--uring"}) {
    SCOPED_TRACE(way);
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
    EXPECT_THAT(fetchAsNobody(fetcher_, "2001:db8::1", "8080", "100000", {way}), FailsAsBlocked());
    blockAndWait("");
  }
}

// A socket parked in a Unix socket, held by no process, for longer than the filter looks.
TEST_P(LiveFilterBypassTest, ASocketParkedLongerThanTheFilterLooksIsStillDecided) {
  blockAndWait("4102444800");
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "100000", {"--hide", "150"}),
                FailsAsBlocked());
  }
  blockAndWait("");
}

// Marks belong to the run that set them: a connection an earlier run watched is decided by
// the next one, and cut when a block begins, however the earlier run ended.
TEST_P(LiveFilterBypassTest, ARestartedFilterDecidesConnectionsAnEarlierRunMarked) {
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
TEST_P(LiveFilterBypassTest, ThePortOfACutSocketIsDecidedAfreshForTheNextOne) {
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
TEST_P(LiveFilterBypassTest, UdpLiteAndPingSocketsAreDecided) {
  std::string said;
  ASSERT_TRUE(run(
      {"ip", "netns", "exec", client_, "sysctl", "-qw", "'net.ipv4.ping_group_range=0 2147483647'"},
      &said))
      << said;
  std::vector<std::vector<std::string>> ways = {{"--udp", "--udplite"}, {"--ping"}};
  // Newer kernels are built without UDP-Lite: what cannot be opened cannot get through.
  if (const int probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE); probe >= 0) {
    ::close(probe);
  } else {
    std::cout << "UDP-Lite not checked: this kernel has no UDP-Lite (" << strerrorname_np(errno)
              << ")\n";
    ways.erase(ways.begin());
  }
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
TEST_P(LiveFilterBypassTest, ALongIPv6HeaderChainDoesNotHideAConnection) {
  std::string said;
  ASSERT_TRUE(run({"ip", "netns", "exec", server_, "sh", "-c",
                   "'for f in /proc/sys/net/ipv6/conf/*/seg6_enabled; do echo 1 > $f; done'"},
                  &said))
      << said;
  servers_.push_back(std::make_unique<NsProcess>(
      dir_, server_, std::vector<std::string>{TEY_BULK_SERVER, "8082", "::", "--long-replies"}));
  ASSERT_TRUE(servers_.back()->waitFor("listening", false));
  // As root: newer kernels give a segment routing header only to CAP_NET_RAW.
  const std::vector<std::string> chain = {"--udp", "--ipv6-header", "rthdr8"};
  EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8082", "512000", "0", chain),
              StartsWith("ok 512000"));
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8082", "512000", "0", chain), StartsWith("error"));
  EXPECT_THAT(fetch(tool_, "2001:db8::1", "8082", "512000", "0", chain), StartsWith("ok 512000"));
}

// A connection that a blocked application takes over is cut at once: handed over a Unix
// socket by a process that then exits, or inherited by a child that becomes the blocked
// application after its parent has gone.
TEST_P(LiveFilterBypassTest, AConnectionHandedToABlockedApplicationIsCutAtOnce) {
  blockAndWait("4102444800");
  for (const char* way : {"--give", "--fork-exec"}) {
    SCOPED_TRACE(way);
    expectHandedConnectionCut(tool_, way);
  }
}

// What a hand-over let through: what the socket held when it changed hands (which its new
// holder reads first, whatever is decided for it) and what the new holder read in all.
struct HandOver {
  long long queued = -1;
  long long read = -1;
  bool finished = false;  // read to the end
};

HandOver handOverOf(const std::string& out) {
  HandOver seen;
  const auto number = [&](const std::string& before) -> long long {
    const auto at = out.find(before);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + before.size());
  };
  seen.queued = number(" with ");
  if (const auto ok = number("\nok "); ok >= 0) {
    seen.read = ok;
    seen.finished = true;
  } else if (const auto error = out.find("error "); error != std::string::npos) {
    seen.read = number(" after ");
  }
  return seen;
}

// Sockets that change hands are decided for the new holder from its first packet: handed over
// a Unix socket from a watched program to the blocked one, or inherited by the blocked program
// as its maker's child after the maker has gone, nothing that arrives after the hand-over is
// read (only what the socket held before it), and the connection is cut. Handed to an allowed
// program instead, the download finishes. The figures go to the test's output.
TEST_P(LiveFilterBypassTest, ASocketHandedToABlockedProgramPassesNothingAfterTheHandOver) {
  const bool inKernel =
      GetParam() == LivePath::kernel && !whyNoKernelRecord() &&
      filter_->err().find("socket hand-over: decided by the kernel") != std::string::npos;
  blockAndWait("4102444800");
  constexpr long long kBytes = 268435456;
  // At full speed where the kernel decides; paced where the filter's look does (it would not
  // cut a full-speed download before its end on a loaded machine).
  const char* pace = inKernel ? "0" : "16";
  for (const char* way : {"--give", "--fork-exec"}) {
    SCOPED_TRACE(way);
    const auto bytes = std::to_string(kBytes);
    NsProcess run(dir_, client_,
                  asNobody({tool_, "198.18.0.1", "8080", bytes, pace, way, fetcher_}));
    run.wait();
    ASSERT_TRUE(run.waitFor("error", false)) << run.out() << run.err();
    const auto seen = handOverOf(run.out());
    const auto cutAfter = microsAfter(run.out(), "error ") - microsAfter(run.out(), "reading at");
    std::cout << "[ figures  ] " << way << " to the blocked program: " << seen.read
              << " bytes read, " << seen.queued << " of them held before the hand-over; cut "
              << cutAfter << " us after its first read\n";
    EXPECT_LT(cutAfter, 100'000) << run.out();
    EXPECT_THAT(run.out(), HasSubstr("error ECONN"));
    EXPECT_FALSE(seen.finished) << run.out();
    ASSERT_GE(seen.queued, 0) << run.out();
    ASSERT_GE(seen.read, 0) << run.out();
    if (inKernel) {
      EXPECT_LE(seen.read, seen.queued) << run.out();
    }
  }
  // The control: the same hand-overs to an allowed program.
  constexpr long long kControl = 67108864;
  for (const char* way : {"--give", "--fork-exec"}) {
    SCOPED_TRACE(way);
    const auto bytes = std::to_string(kControl);
    NsProcess run(dir_, client_, asNobody({tool_, "198.18.0.1", "8080", bytes, "0", way, tool_}));
    run.wait();
    ASSERT_TRUE(run.waitFor("ok ", false)) << run.out() << run.err();
    const auto seen = handOverOf(run.out());
    std::cout << "[ figures  ] " << way << " to an allowed program: " << seen.read
              << " bytes read\n";
    EXPECT_TRUE(seen.finished) << run.out();
    EXPECT_EQ(seen.read, kControl) << run.out();
  }
  blockAndWait("");
}

// A program of the user's that names itself as this blocker's own (its bundle's Info.plist says
// com.pelmo.tey.T) is not exempt for it: what it makes is watched like any other program's, so
// a connection it hands to the blocked application is cut at once.
TEST_P(LiveFilterBypassTest, ABundleThatClaimsToBeTheBlockersOwnIsNotExempt) {
  namespace fs = std::filesystem;
  const auto spoof = (dir_.path() / "Users/T.app/Contents/MacOS/T").string();
  testing::copyExecutable(TEY_FETCH, spoof);
  dir_.write("Users/T.app/Contents/Info.plist", testing::infoPlist("com.pelmo.tey.T"));
  for (auto path = fs::path(spoof); path != dir_.path(); path = path.parent_path()) {
    fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  blockAndWait("4102444800");
  for (const char* way : {"--give", "--fork-exec"}) {
    SCOPED_TRACE(way);
    expectHandedConnectionCut(spoof, way);
  }
  EXPECT_THAT(filter_->out(), Not(HasSubstr(R"("decidedBy":"own-product")")));
}

// The blocker's own program, installed where no user can write: exempt, yet what it makes is
// watched, so a connection it hands to the blocked application is cut. Run with a library of
// the user's preloaded, or audited, it is not exempt at all.
TEST_P(LiveFilterBypassTest, TheBlockersOwnExemptionCannotBeBorrowed) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders only root may write";
  testing::TempDir installed("/run");
  fs::permissions(installed.path(), fs::perms(0755));
  const auto ours = (installed.path() / "Ours.app/Contents/MacOS/Ours").string();
  testing::copyExecutable(TEY_FETCH, ours);
  installed.write("Ours.app/Contents/Info.plist", testing::infoPlist("com.pelmo.tey.Helper"));
  for (auto path = fs::path(ours); path != installed.path(); path = path.parent_path()) {
    fs::permissions(path, fs::perms(0755));
  }
  std::string libm;
  for (const char* candidate :
       {"/lib/x86_64-linux-gnu/libm.so.6", "/lib/aarch64-linux-gnu/libm.so.6",
        "/usr/lib64/libm.so.6", "/lib64/libm.so.6"}) {
    if (fs::exists(candidate)) {
      libm = candidate;
      break;
    }
  }
  if (libm.empty()) GTEST_SKIP() << "no libm to preload";
  const auto usersLibrary = (dir_.path() / "bin/libm.so.6").string();
  fs::copy_file(libm, usersLibrary);
  fs::permissions(usersLibrary, fs::perms(0644));

  blockAndWait("4102444800");
  const auto exempted = [&] {
    const std::string out = filter_->out();
    std::size_t count = 0;
    for (auto at = out.find(R"("decidedBy":"own-product")"); at != std::string::npos;
         at = out.find(R"("decidedBy":"own-product")", at + 1)) {
      ++count;
    }
    return count;
  };
  expectHandedConnectionCut(ours, "--give");
  const auto once = exempted();
  EXPECT_GT(once, 0U);
  for (const std::string& variable : {"LD_PRELOAD=" + usersLibrary, "LD_AUDIT=" + usersLibrary}) {
    SCOPED_TRACE(variable);
    // AddressSanitizer would stop a program whose first library is not its runtime.
    expectHandedConnectionCut(ours, "--give", {"ASAN_OPTIONS=verify_asan_link_order=0", variable});
  }
  EXPECT_EQ(exempted(), once) << "a borrowed exemption";
}

// A user's own block is held against a clock set forward like everyone's: it lasts the real
// time that was left of it, then ends.
TEST_P(LiveFilterBypassTest, AUsersOwnBlockOutlastsAClockSetForward) {
  if (!FakedClock::library()) GTEST_SKIP() << "libfaketime is not installed";
  FakedClock clock(dir_);
  LiveFilterTest::restartFilter({"--state-dir", dir_.path().string()}, clock.env());
  const auto taken = std::chrono::steady_clock::now();
  blockAndWaitFor({"com.example.Other"},
                  "<key>blockedForUsers</key><dict><key>65534</key><dict>"
                  "<key>com.example.Fetcher</key><real>" +
                      inSeconds(6) + "</real></dict></dict>");
  EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "1000", {}), StartsWith("error"));
  clock.set(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // its next look at the clocks
  EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "1000", {}), StartsWith("error"))
      << "the forward step ended the user's block";
  std::this_thread::sleep_until(taken + std::chrono::milliseconds(7500));
  EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "the block outlasted its real time";
}

// A user's own block cuts that user's processes alone: nobody's Fetcher is refused, root's
// Fetcher passes, and a later end in everyone's block counts for everyone.
TEST_P(LiveFilterBypassTest, AUsersOwnBlockReachesThatUserAlone) {
  const std::string own =
      "<key>blockedForUsers</key><dict><key>65534</key><dict><key>com.example.Fetcher</key>"
      "<integer>4102444800</integer></dict></dict>";
  blockAndWaitFor({"com.example.Other"}, own);
  EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "100000", {}), StartsWith("error"));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "100000"), StartsWith("ok 100000"))
      << "root's processes are never under a user's own block";
  EXPECT_THAT(fetchAsNobody(tool_, "198.18.0.1", "8080", "100000", {}), StartsWith("ok 100000"));
  blockAndWaitFor({"com.example.Fetcher"}, own);
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "100000"), StartsWith("error"));
  blockAndWaitFor({"com.example.Other"});
  EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "100000", {}), StartsWith("ok 100000"));
}

// An installed application blocked by its desktop ID stays blocked however an ordinary user
// starts its program: a copy of it (with a byte appended or not), a hard link to it, its image
// in a memfd, through the dynamic loader, or a copy of its script run by the interpreter.
// Another installed program still passes.
TEST_P(LiveFilterBypassTest, ABlockedProgramStaysBlockedWhereverItRuns) {
  namespace fs = std::filesystem;
  const auto program = (dir_.path() / "opt/reader/reader").string();
  testing::copyExecutable(TEY_FETCH, program);
  const auto script =
      dir_.write("opt/feeds/feeds.py",
                 "#!/usr/bin/python3\n"
                 "import errno, socket, sys\n"
                 "try:\n"
                 "    socket.create_connection((sys.argv[1], int(sys.argv[2])), 5)\n"
                 "    print('ok')\n"
                 "except OSError as e:\n"
                 "    print('error ' + errno.errorcode.get(e.errno, '?'))\n")
          .string();
  dir_.write("share/applications/org.example.Reader.desktop",
             "[Desktop Entry]\nType=Application\nName=Reader\nExec=" + program + " %U\n");
  dir_.write("share/applications/org.example.Feeds.desktop",
             "[Desktop Entry]\nType=Application\nName=Feeds\nExec=" + script + "\n");
  // A folder of nobody's, where the copies lie.
  const auto home = dir_.path() / "home/nobody";
  fs::create_directories(home);
  for (auto at = home; at != dir_.path().parent_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const auto copyOf = [&](const std::string& from, const std::string& name) {
    const auto to = (home / name).string();
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::all);
    return to;
  };
  const auto copy = copyOf(program, "reader");
  const auto grown = copyOf(program, "reader-grown");
  std::ofstream(grown, std::ios::app) << 'x';
  const auto linked = (dir_.path() / "opt/reader/linked").string();
  fs::create_hard_link(program, linked);
  const auto scriptCopy = copyOf(script, "feeds.py");
  for (const auto& path : {program, script, linked}) fs::permissions(path, fs::perms::all);
  for (const auto* folder : {"opt", "opt/reader", "opt/feeds"}) {
    fs::permissions(dir_.path() / folder, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the filter sees them installed
  blockAndWaitFor({"org.example.Reader", "org.example.Feeds"});

  const std::string memfd =
      "import os, sys\n"
      "fd = os.memfd_create('reader')\n"
      "os.write(fd, open(sys.argv[1], 'rb').read())\n"
      "os.execv('/proc/self/fd/%d' % fd, ['reader'] + sys.argv[2:])\n";
  const std::vector<std::string> request = {"198.18.0.1", "8080", "1000", "0"};
  const auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), request.begin(), request.end());
    return argv;
  };
  struct Way {
    const char* what;
    std::vector<std::string> argv;
  };
  std::vector<Way> ways = {
      {"the installed program", with({program})},
      {"a copy", with({copy})},
      {"a copy with a byte appended", with({grown})},
      {"a hard link", with({linked})},
      {"from a memfd", with({"/usr/bin/python3", "-c", memfd, copy})},
      {"through the dynamic loader", with({"/lib64/ld-linux-x86-64.so.2", copy})},
      {"a copy of its script", {"/usr/bin/python3", scriptCopy, "198.18.0.1", "8080"}},
      {"its script fed on standard input",
       {"/bin/sh", "-c", "exec /usr/bin/python3 - 198.18.0.1 8080 < " + script}},
  };
  if (!fs::exists("/lib64/ld-linux-x86-64.so.2"))
    std::erase_if(
        ways, [](const Way& w) { return std::string(w.what).find("loader") != std::string::npos; });
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    NsProcess run(dir_, client_, asNobody(way.argv));
    run.wait();
    EXPECT_THAT(run.out(), FailsAsBlocked()) << run.err();
  }
  EXPECT_THAT(fetchAsNobody(tool_, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "another program passes";
}

// A bundle's program copied out of it alone is known by its build ID once the bundle has run;
// the whole bundle copied keeps its identifier anyway.
TEST_P(LiveFilterBypassTest, ABundlesProgramCopiedOutOfItStaysBlocked) {
  namespace fs = std::filesystem;
  blockAndWait("4102444800");
  EXPECT_THAT(fetchAsNobody(fetcher_, "198.18.0.1", "8080", "1000", {}), FailsAsBlocked());
  const auto home = dir_.path() / "home/nobody";
  fs::create_directories(home);
  for (auto at = home; at != dir_.path().parent_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const auto alone = (home / "Fetcher").string();
  fs::copy_file(fetcher_, alone);
  fs::permissions(alone, fs::perms::all);
  EXPECT_THAT(fetchAsNobody(alone, "198.18.0.1", "8080", "1000", {}), FailsAsBlocked());
  EXPECT_THAT(fetchAsNobody(tool_, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"));
}

// What a user's bundle teaches reaches only her: her bundle holding a copy of an installed
// program, once run and blocked, blocks her copies of it, but not the installed program (hers
// or root's) nor root's run of her copy.
TEST_P(LiveFilterBypassTest, AUsersBundleTeachesOnlyHerProcesses) {
  namespace fs = std::filesystem;
  // Installed where no user can write; its bytes, build ID included, are the bundle's too.
  testing::TempDir system("/run");
  fs::permissions(system.path(), fs::perms(0755));
  const auto installed = (system.path() / "fetch").string();
  fs::copy_file(TEY_FETCH, installed);
  fs::permissions(installed, fs::perms(0755));
  const auto home = dir_.path() / "home/nobody";
  fs::create_directories(home / "Evil.app/Contents/MacOS");
  dir_.write("home/nobody/Evil.app/Contents/Info.plist", testing::infoPlist("com.example.Evil"));
  for (auto at = home; at != dir_.path().parent_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const auto bundled = (home / "Evil.app/Contents/MacOS/Evil").string();
  const auto copy = (home / "fetch").string();
  for (const auto& to : {bundled, copy}) fs::copy_file(installed, to);
  for (const auto& folder :
       {home / "Evil.app", home / "Evil.app/Contents", home / "Evil.app/Contents/MacOS"}) {
    fs::permissions(folder, fs::perms(0755));
  }
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  for (const auto& file : {bundled, copy}) {
    fs::permissions(file, fs::perms(0755));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  blockAndWaitFor({"com.example.Evil"});
  EXPECT_THAT(fetchAsNobody(bundled, "198.18.0.1", "8080", "1000", {}), FailsAsBlocked());
  EXPECT_THAT(fetchAsNobody(copy, "198.18.0.1", "8080", "1000", {}), FailsAsBlocked())
      << "her copy, known by its build ID";
  EXPECT_THAT(fetchAsNobody(installed, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "the installed program keeps its own identity";
  EXPECT_THAT(fetch(installed, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"))
      << "root's run of the installed program";
  EXPECT_THAT(fetch(copy, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"))
      << "root's run of her copy";
}

// A desktop file a user wrote names programs for her processes alone: her own program is
// blocked by its ID when she runs it, not when root does, and an installed program it names
// keeps its own identity for everyone.
TEST_P(LiveFilterBypassTest, AUsersDesktopFileSpeaksOnlyForHer) {
  namespace fs = std::filesystem;
  testing::TempDir system("/run");
  fs::permissions(system.path(), fs::perms(0755));
  const auto installed = (system.path() / "fetch").string();
  testing::copyExecutable(TEY_FETCH, installed);
  fs::permissions(installed, fs::perms(0755));
  const auto home = dir_.path() / "home/nobody";
  fs::create_directories(home);
  for (auto at = home; at != dir_.path().parent_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const auto mine = (home / "mine").string();
  testing::copyExecutable(TEY_FETCH, mine);
  fs::permissions(mine, fs::perms(0755));
  for (const auto& [id, program] :
       {std::pair("org.example.Mine", mine), std::pair("org.example.Hers", installed)}) {
    const auto file =
        dir_.write("share/applications/" + std::string(id) + ".desktop",
                   "[Desktop Entry]\nType=Application\nName=X\nExec=" + program + "\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the filter sees them installed
  blockAndWaitFor({"org.example.Mine", "org.example.Hers"});
  EXPECT_THAT(fetchAsNobody(mine, "198.18.0.1", "8080", "1000", {}), FailsAsBlocked())
      << "her own program, by her own file";
  EXPECT_THAT(fetch(mine, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"))
      << "her program run by root";
  EXPECT_THAT(fetchAsNobody(installed, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "an installed program keeps its own identity";
  EXPECT_THAT(fetch(installed, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

// A rebuilt program is another program: it escapes a block unless the administrator's policy
// is on, which gives no network to what a user could have written while any block runs. A
// system program still passes then.
TEST_P(LiveFilterBypassTest, ThePolicyOnUsersProgramsStopsARebuiltCopy) {
  namespace fs = std::filesystem;
  const auto program = (dir_.path() / "opt/reader/reader").string();
  testing::copyExecutable(TEY_FETCH, program);
  dir_.write("share/applications/org.example.Reader.desktop",
             "[Desktop Entry]\nType=Application\nName=Reader\nExec=" + program + "\n");
  const auto home = dir_.path() / "home/nobody";
  fs::create_directories(home);
  for (auto at = home; at != dir_.path().parent_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  // Its own build ID and bytes: as a user would have it from rebuilding or patching it.
  const auto rebuilt = (home / "reader").string();
  testing::copyExecutable(program, rebuilt);
  fs::permissions(rebuilt, fs::perms::all);
  ::chown(home.c_str(), 65534, 65534);
  ::chown(rebuilt.c_str(), 65534, 65534);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the filter sees it installed
  // Code given to an interpreter is its user's writing too: on the command line, or the text
  // of a script read by that code.
  const std::vector<std::vector<std::string>> given = {
      {"/bin/bash", "-c", "exec 3<>/dev/tcp/198.18.0.1/8080 && echo ok || echo error"},
      {"/usr/bin/python3", "-c",
       "import socket\ntry:\n socket.create_connection(('198.18.0.1', 8080), 5); print('ok')\n"
       "except OSError: print('error')\n"}};
  const auto runGiven = [&](const std::vector<std::string>& argv) {
    NsProcess process(dir_, client_, asNobody(argv));
    process.wait();
    return process.out();
  };

  blockAndWaitFor({"org.example.Reader"});
  EXPECT_THAT(fetchAsNobody(rebuilt, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "without the policy a rebuilt program is another program";
  for (const auto& argv : given) EXPECT_THAT(runGiven(argv), StartsWith("ok")) << argv[0];
  blockAndWaitFor({"org.example.Reader"}, "<key>blockUserWritablePrograms</key><true/>");
  EXPECT_THAT(fetchAsNobody(rebuilt, "198.18.0.1", "8080", "1000", {}), FailsAsBlocked());
  for (const auto& argv : given) EXPECT_THAT(runGiven(argv), StartsWith("error")) << argv[0];
  // A program in root's folders (not the test's, which lie in /tmp, where anyone may write).
  const auto systemFolder = fs::path("/run") / ("tey-system-" + std::to_string(::getpid()));
  fs::create_directories(systemFolder);
  fs::permissions(systemFolder, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  const auto systemProgram = (systemFolder / "fetch").string();
  testing::copyExecutable(TEY_FETCH, systemProgram);
  EXPECT_THAT(fetchAsNobody(systemProgram, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "a system program passes";
  fs::remove_all(systemFolder);
  // With no block running, the policy stops nothing.
  blockAndWaitFor({}, "<key>blockUserWritablePrograms</key><true/>");
  EXPECT_THAT(fetchAsNobody(rebuilt, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"));
}

// A blocked installed script stays blocked however its interpreter is started, and under the
// policy a user's library preloaded into an installed program makes it the user's own.
TEST_P(LiveFilterBypassTest, InterpreterFormsAndAUsersPreloadAreRefused) {
  namespace fs = std::filesystem;
  const std::string python = "/usr/bin/python3.11";
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::string profiler = "/usr/lib/python3.11/cProfile.py";
  const std::string library = "/lib/x86_64-linux-gnu/libdl.so.2";
  for (const auto& needed : {python, loader, profiler, library}) {
    if (!fs::exists(needed)) GTEST_SKIP() << "needs " << needed;
  }
  // Root's folders, so that only the block (not the policy) stops the script.
  const auto system = fs::path("/run") / ("tey-interp-" + std::to_string(::getpid()));
  fs::create_directories(system);
  fs::permissions(system, fs::perms(0755));
  const auto script = (system / "app.py").string();
  std::ofstream(script) << "import socket\ntry:\n socket.create_connection(('198.18.0.1', 8080), "
                           "5); print('ok')\nexcept OSError: print('error')\n";
  fs::permissions(script, fs::perms(0755));
  const auto systemProgram = (system / "fetch").string();
  testing::copyExecutable(TEY_FETCH, systemProgram);
  fs::permissions(systemProgram, fs::perms(0755));
  dir_.write("share/applications/org.example.PyApp.desktop",
             "[Desktop Entry]\nType=Application\nName=PyApp\nExec=" + script + "\n");
  const auto home = dir_.path() / "home/nobody";
  fs::create_directories(home);
  for (auto at = home; at != dir_.path().parent_path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const auto usersLibrary = (home / "libmine.so").string();
  fs::copy_file(library, usersLibrary);
  fs::permissions(usersLibrary, fs::perms(0755));
  ::chown(home.c_str(), 65534, 65534);
  ::chown(usersLibrary.c_str(), 65534, 65534);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the filter sees it installed
  const auto run = [&](const std::vector<std::string>& argv) {
    NsProcess process(dir_, client_, asNobody(argv));
    process.wait();
    return process.out() + process.err();
  };

  blockAndWaitFor({"org.example.PyApp"});
  const std::vector<std::vector<std::string>> forms = {
      {python, script},
      {loader, python, script},
      {python, "-m", "cProfile", script},
      {python, "-m", "profile", script},
      {python, profiler, script},
  };
  for (const auto& argv : forms) EXPECT_THAT(run(argv), StartsWith("error")) << argv[1];
  EXPECT_THAT(run({python, "-c",
                   "import socket\nsocket.create_connection(('198.18.0.1', 8080), 5)\n"
                   "print('ok')\n"}),
              StartsWith("ok"))
      << "other code of the same interpreter passes";
  // A sanitized build's runtime must come first; a preload ahead of it is what is tested.
  const char* const asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                  (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
  const std::vector<std::string> preloaded = {"/usr/bin/env", "LD_PRELOAD=" + usersLibrary,
                                              asanOptions,    systemProgram,
                                              "198.18.0.1",   "8080",
                                              "1000",         "0"};
  EXPECT_THAT(run(preloaded), StartsWith("ok 1000")) << "without the policy";
  blockAndWaitFor({"org.example.PyApp"}, "<key>blockUserWritablePrograms</key><true/>");
  EXPECT_THAT(run(preloaded), FailsAsBlocked());
  EXPECT_THAT(fetchAsNobody(systemProgram, "198.18.0.1", "8080", "1000", {}), StartsWith("ok 1000"))
      << "the same program without the user's library passes";
  fs::remove_all(system);
}

// A socket's maker decides its first packet only while it is the same live process: a maker
// left as a zombie by its parent decides nothing, and the blocked program that holds the
// socket and connects it is refused at once.
TEST_P(LiveFilterBypassTest, AZombieMakerDecidesNothingForTheBlockedHolder) {
  blockAndWait("4102444800");
  NsProcess maker(dir_, client_,
                  asNobody({tool_, "198.18.0.1", "8080", "1000", "0", "--zombie-maker", fetcher_}));
  maker.wait();
  ASSERT_TRUE(maker.waitFor("maker", false)) << maker.out() << maker.err();
  EXPECT_THAT(maker.out(), ::testing::AnyOf(HasSubstr("error ECONN"), HasSubstr("error EPERM")))
      << maker.err();
  EXPECT_THAT(maker.out(), Not(HasSubstr("ok 1000")));
}

// With --on-overload drop, a full queue drops what it cannot take: a blocked application's
// new connection waits for room and is then refused, instead of passing undecided.
TEST_P(LiveFilterBypassTest, WithOnOverloadDropAFullQueueLetsNothingThrough) {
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
  // The log says what became of what the queue could not take.
  ASSERT_TRUE(filter_->waitFor("overflowed")) << filter_->err();
  EXPECT_THAT(filter_->err(), HasSubstr("dropped without a verdict"));
  EXPECT_THAT(filter_->err(), Not(HasSubstr("passed without a verdict")));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LiveFilterBypassTest,
                         ::testing::Values(LivePath::kernel, LivePath::queue));

}  // namespace
}  // namespace tey
