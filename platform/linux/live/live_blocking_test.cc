// Blocks on real traffic: new connections refused, open ones cut when a block begins or their
// socket changes hands, and let through again when it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "platform/linux/live/testing/live_fixture.h"

namespace tey {
namespace {

using testing::countOf;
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

TEST_P(LiveFilterTest, BlocksNewConnectionsOfTheBlockedAppOnly) {
  for (const char* server : {"198.18.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(server);
    EXPECT_THAT(fetch(fetcher_, server, "8080", "1000000"), StartsWith("ok 1000000"));
    blockAndWait("4102444800");
    const auto start = Clock::now();
    EXPECT_THAT(fetch(fetcher_, server, "8080", "1000000"), FailsAsBlocked());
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

// An administrator's policy file in managed.d beside the list blocks as the list does: added,
// changed and removed while the filter runs, each change counts at once.
TEST_P(LiveFilterTest, APolicyFileBesideTheListBlocksToo) {
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  const auto folder = config().parent_path() / "managed.d";
  std::filesystem::create_directories(folder);
  const auto policy = [&](const std::string& until) {
    const auto seen = countOf(filter_->err(), "Blocked set now has");
    const auto temp =
        dir_.write("policy.tmp", testing::xmlPlist("<dict><key>blocked</key><dict><key>"
                                                   "com.example.Fetcher</key><integer>" +
                                                   until + "</integer></dict></dict>"));
    std::filesystem::rename(temp, folder / "school.plist");
    ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  };
  policy("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  policy("1000");  // changed to an end long past
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  policy("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  const auto seen = countOf(filter_->err(), "Blocked set now has");
  std::filesystem::remove(folder / "school.plist");
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

TEST_P(LiveFilterTest, ConnectionsSucceedAgainOnceTheBlockExpires) {
  blockAndWait(inSeconds(3));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1000"), StartsWith("ok 1000"));
}

// A busy download is cut as soon as the block is read, as an idle connection is: its packets
// pass in the kernel, and the change decides it again.
TEST_P(LiveFilterTest, ABlockCutsABusyDownloadAtOnce) {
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

// The lines of text that hold part.
std::string linesWith(const std::string& text, const std::string& part) {
  std::istringstream lines(text);
  std::string found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found += line + "\n";
  }
  return found;
}

// A connection on the ends of one the filter remembered is a new flow all the same: after a
// watched TCP or UDP flow, and after a UDP flow of a program outside any bundle, whose
// connection entry was marked allowed. A TCP SYN opens a new entry by itself; a UDP socket's
// mark goes with it when the filter hears of its close and removes its entry. Until then a
// UDP socket on the same ends would pass on that mark (nothing tells its datagrams apart), so
// the new flow starts once the entry is gone: on a busy machine that takes longer than the
// block does.
TEST_P(LiveFilterTest, ReusedEndsAreDecidedAsTheNewConnectionTheyAre) {
  struct Case {
    const char* name;
    std::string first;  // the program of the earlier flow
    int port;
    bool udp;
    const char* server;
  };
  const Case cases[] = {
      {"tcp after a watched flow", fetcher_, 45001, false, "198.18.0.1"},
      {"tcp6 after a watched flow", fetcher_, 45002, false, "2001:db8::1"},
      {"udp after a watched flow", fetcher_, 45003, true, "198.18.0.1"},
      {"udp after an unbundled flow", tool_, 45004, true, "198.18.0.1"},
      {"udp6 after an unbundled flow", tool_, 45005, true, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"--from", std::to_string(c.port)};
    if (c.udp) options.insert(options.begin(), "--udp");
    EXPECT_THAT(fetch(c.first, c.server, "8080", "200000", "0", options), StartsWith("ok"));
    if (c.udp) {
      EXPECT_TRUE(waitUntilUntracked(c.port)) << "the closed socket's connection is still tracked";
    }
    blockAndWait("4102444800");
    // Less than the earlier flow's next window: only a decision as a new flow cuts it.
    EXPECT_THAT(fetch(fetcher_, c.server, "8080", "50000", "0", options), StartsWith("error"))
        << linesWith(filter_->out(), ":" + std::to_string(c.port) + " ");
    blockAndWait("");
  }
  EXPECT_THAT(filter_->err(), HasSubstr("Dropping flows of com.example.Fetcher (blocked)"));
}

// A block that begins while a connection is idle cuts it at once, not at its next window.
TEST_P(LiveFilterTest, ABlockCutsAnIdleConnectionAtOnce) {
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
TEST_P(LiveFilterTest, ACutUdpFlowLeavesNothingRefusedBehind) {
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

// The datagrams that reached the server's namespace so far (UDP and UDP-Lite, both families), as
// its kernel counts them: taken in, or lost only for want of room in the server's buffer.
std::uint64_t datagramsArrivedIn(const std::string& ns) {
  std::uint64_t total = 0;
  std::string snmp;
  run({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}, &snmp);
  // "Udp: InDatagrams NoPorts ..." and then "Udp: 12 0 ...": names, then values.
  std::istringstream lines(snmp);
  for (std::string names, values; std::getline(lines, names);) {
    if (!names.starts_with("Udp") || !std::getline(lines, values)) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "InDatagrams" || name == "RcvbufErrors") total += std::stoull(value);
    }
  }
  std::string snmp6;
  run({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp6"}, &snmp6);
  std::istringstream counters(snmp6);
  for (std::string name, value; counters >> name >> value;) {
    if (name.ends_with("6InDatagrams") || name.ends_with("6RcvbufErrors")) {
      total += std::stoull(value);
    }
  }
  return total;
}

// The count "sent N" in a datagram flood's line.
std::uint64_t sentIn(const std::string& line) {
  const auto at = line.find(" sent ");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 6));
}

// The datagrams that reached the namespace since it counted before: every one let through has
// arrived once the count stands still for a moment.
std::uint64_t datagramsArrivingSince(const std::string& ns, std::uint64_t before) {
  std::uint64_t seen = datagramsArrivedIn(ns);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = datagramsArrivedIn(ns);
    if (now == seen && i >= 2) break;
    seen = now;
  }
  return seen - before;
}

// The packets waiting in a queue of the namespace for the filter's verdict; nothing when the
// kernel does not list the queue.
std::optional<std::uint64_t> packetsWaitingIn(const std::string& ns, int queue) {
  std::string table;
  if (!run({"ip", "netns", "exec", ns, "cat", "/proc/net/netfilter/nfnetlink_queue"}, &table)) {
    return std::nullopt;
  }
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int number = -1;
    std::uint32_t portId = 0;
    std::uint64_t waiting = 0;
    if (fields >> number >> portId >> waiting && number == queue) return waiting;
  }
  return std::nullopt;
}

// A blocked program that sends each datagram from a socket it closes at once gets none of them
// to the server, although each socket is gone before the filter reads its datagram. The sender
// is a child forked without an exec: nothing decided it before its first datagram. Programs
// that are not blocked get theirs through: an exchange on a socket kept open on both paths, and
// datagrams of sockets closed at once where the kernel keeps their makers, or nothing is blocked.
TEST_P(LiveFilterTest, DatagramsOfSocketsClosedAtOnceAreDecidedByTheirSender) {
  // Without its program the kernel path is the queue path, whose case this is already.
  if (GetParam() == LivePath::kernel) {
    if (const auto why = whyNoKernelRecord()) {
      GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
    }
  }
  // 3,000 datagrams in a second, each from a new socket closed at once, by a forked child.
  const std::vector<std::string> closedAtOnce = {"--udp", "--flood-connects", "1",         "--rate",
                                                 "3000",  "--close-at-once",  "--in-child"};
  const auto arrivedAfter = [&](std::uint64_t before) {
    return datagramsArrivingSince(server_, before);
  };
  const auto allowedArrive = [&](const char* server) {
    const auto before = datagramsArrivedIn(server_);
    const auto line = fetch(tool_, server, "8080", "0", "0", closedAtOnce);
    ASSERT_THAT(line, StartsWith("attempts "));
    if (GetParam() == LivePath::kernel && !whyNoKernelRecord()) {
      // The tool's share of the queue; the rest is refused at the send.
      EXPECT_GT(sentIn(line), 300u) << line;
    } else {
      EXPECT_GT(sentIn(line), 1000u) << line;
    }
    EXPECT_EQ(arrivedAfter(before), sentIn(line)) << line;
  };
  blockAndWait("4102444800");
  for (const char* server : {"198.18.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(server);
    const auto before = datagramsArrivedIn(server_);
    const auto line = fetch(fetcher_, server, "8080", "0", "0", closedAtOnce);
    ASSERT_THAT(line, StartsWith("attempts ")) << line;
    EXPECT_EQ(arrivedAfter(before), 0u) << line;
    EXPECT_THAT(fetch(tool_, server, "8080", "51200", "0", {"--udp"}), StartsWith("ok 51200"));
    if (GetParam() == LivePath::kernel) allowedArrive(server);
  }
  blockAndWaitFor({});
  allowedArrive("198.18.0.1");
}

// After an allowed tool's flood of datagrams, each from a socket of its own that it closes
// unconnected (so no close names the connection), the queue drains (with the kernel's program,
// only the tool's share of the flood was queued); then a fresh blocked sender's datagrams are
// decided while they wait, not passed by a queue left full: none reach the server, and the
// queue is empty again within a second of the last.
TEST_P(LiveFilterTest, AfterAFloodTheQueueDrainsAndAFreshBlockedSenderIsRefused) {
  expectOverflow_ = true;  // the tool's flood may outrun the filter a moment; it is let through
  blockAndWait("4102444800");
  const auto emptyWithin = [&](std::chrono::milliseconds limit) {
    const auto from = Clock::now();
    auto waiting = packetsWaitingIn(client_, 7);
    while (waiting && *waiting > 0 && Clock::now() - from < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      waiting = packetsWaitingIn(client_, 7);
    }
    return waiting.value_or(0);
  };
  const auto flood = fetch(tool_, "198.18.0.1", "8080", "0", "0",
                           {"--udp", "--flood-connects", "2", "--rate", "20000"});
  ASSERT_THAT(flood, StartsWith("attempts ")) << flood;
  if (GetParam() == LivePath::kernel && !whyNoKernelRecord()) {
    // The kernel queues the tool's share and refuses the rest at once.
    EXPECT_GT(sentIn(flood), 300u) << flood;
    EXPECT_THAT(flood, HasSubstr(" ENOBUFS=")) << flood;
  } else {
    EXPECT_GT(sentIn(flood), 20000u) << flood;
  }
  ASSERT_EQ(emptyWithin(std::chrono::seconds(10)), 0u) << "the flood's packets still queued";
  const auto before = datagramsArrivingSince(server_, 0);
  // A child forked without an exec, which nothing decided before: 3,000 datagrams in a second,
  // each from a socket it closes at once.
  const auto line =
      fetch(fetcher_, "198.18.0.1", "8080", "0", "0",
            {"--udp", "--flood-connects", "1", "--rate", "3000", "--close-at-once", "--in-child"});
  ASSERT_THAT(line, StartsWith("attempts ")) << line;
  EXPECT_EQ(emptyWithin(std::chrono::seconds(1)), 0u)
      << "packets still queued a second after the last was sent";
  EXPECT_EQ(datagramsArrivingSince(server_, before), 0u) << line << "\n" << filter_->err();
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "51200", "0", {"--udp"}), StartsWith("ok 51200"));
}

// IPv6 extension headers that a process can put on its own packets do not hide its connection.
TEST_P(LiveFilterTest, IPv6ExtensionHeadersDoNotHideAConnection) {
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
    EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "10000000", "0", options), FailsAsBlocked());
    blockAndWait("");
  }
}

// The owner of a connection is whoever holds its socket now: a child the opener handed it to.
TEST_P(LiveFilterTest, ABlockCutsAConnectionHandedToAChildWhoseParentLeft) {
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
TEST_P(LiveFilterTest, ASocketHiddenWhileTheFilterLooksIsFoundAgain) {
  const std::vector<std::string> hide = {"--hide", "50"};
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000", "0", hide), StartsWith("ok 1000"));
  blockAndWait("4102444800");
  for (int i = 0; i < 5; ++i) {
    EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000", "0", hide), FailsAsBlocked());
  }
}

// A clock set back can make a block that had ended count again: a connection opened after it
// ended is cut at once, though it sends nothing.
TEST_P(LiveFilterTest, AClockSetBackCutsAConnectionWhoseBlockCountsAgain) {
  if (!FakedClock::library()) GTEST_SKIP() << "libfaketime is not installed";
  FakedClock clock(dir_);
  restartFilter({}, clock.env());
  blockAndWait(inSeconds(-30));
  NsProcess idle(dir_, client_, {fetcher_, "198.18.0.1", "8080", "1000", "0", "--idle", "20000"});
  ASSERT_TRUE(idle.waitFor("connected", false)) << idle.out();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(idle.out(), Not(HasSubstr("error")));
  const auto stepped = Clock::now();
  clock.set(std::chrono::seconds(-60));
  ASSERT_TRUE(idle.waitFor("error ECONN", false)) << idle.out();
  // Seen at the filter's next look at its clocks, once a second.
  EXPECT_LT(Clock::now() - stepped, std::chrono::seconds(2));
}

// A clock set an hour forward ends no block early: it lasts the real time that was left of it,
// across a restart of the filter too, and then ends.
TEST_P(LiveFilterTest, AClockSetForwardEndsNoBlockEarly) {
  if (!FakedClock::library()) GTEST_SKIP() << "libfaketime is not installed";
  FakedClock clock(dir_);
  const auto control = (dir_.path() / "control").string();
  const std::vector<std::string> state = {"--state-dir", dir_.path().string(), "--control",
                                          control};
  restartFilter(state, clock.env());
  const auto taken = Clock::now();
  blockAndWait(inSeconds(6));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  clock.set(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // its next look at the clocks
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked())
      << "the forward step ended the block";
  // The list, asked of the filter, says why the block runs past its listed end.
  testing::SpawnedProgram list(dir_.path().string(), {TEY_FILTER_CTL, "--control", control,
                                                      "--config", config().string(), "list"});
  list.wait();
  EXPECT_THAT(list.out(), HasSubstr("com.example.Fetcher  blocked until"));
  EXPECT_THAT(list.out(), HasSubstr("the clock was set forward")) << list.err();
  restartFilter(state, clock.env());
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked())
      << "the restart ended the block";
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "held-blocks.json"));
  std::this_thread::sleep_until(taken + std::chrono::milliseconds(7500));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"))
      << "the block outlasted its real time";
}

// A block list that breaks lifts no block of real traffic, nor does a restart of the filter while
// it is broken (the blocks it enforced last come from its state); once mended, it counts again.
TEST_P(LiveFilterTest, ABrokenBlockListLiftsNoBlockAcrossARestart) {
  const auto control = (dir_.path() / "control").string();
  const std::vector<std::string> state = {"--state-dir", (dir_.path() / "state").string(),
                                          "--control", control};
  restartFilter(state);
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  std::filesystem::rename(dir_.write("config.tmp", "garbage"), config());
  ASSERT_TRUE(
      filter_->waitFor("<Error> the block list " + config().string() + " is not a property list"))
      << filter_->err();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked())
      << "the broken file lifted the block";

  restartFilter(state);
  EXPECT_THAT(filter_->err(), HasSubstr("the blocks the filter enforced last, as its state keeps "
                                        "them, stay in force until it can be read"));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked())
      << "the restart lifted the block";
  testing::SpawnedProgram status(dir_.path().string(),
                                 {TEY_FILTER_CTL, "--control", control, "status"});
  status.wait();
  EXPECT_THAT(status.out(), HasSubstr("Its block list cannot be read: " + config().string() +
                                      " is not a property list"));

  const auto seen = countOf(filter_->err(), "Blocked set now has");
  writeConfig("");
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

// A block list removed while the filter is stopped lifts no block at its next start: the blocks
// its state keeps stand in, locks and users' own included, said at error level and by status;
// the command's first edit writes them into the new file beside its own entry, never a file of
// that entry alone. A start with neither the file nor a state is no list.
TEST_P(LiveFilterTest, ABlockListRemovedAcrossARestartLiftsNoBlock) {
  const auto control = (dir_.path() / "control").string();
  const auto stateDir = dir_.path() / "state";
  const std::vector<std::string> state = {"--state-dir", stateDir.string(), "--control", control};
  restartFilter(state);
  blockAndWaitFor({"com.example.Fetcher"},
                  "<key>locked</key><dict><key>com.example.Fetcher</key>"
                  "<integer>4102444800</integer></dict><key>blockedForUsers</key><dict>"
                  "<key>1000</key><dict><key>com.example.Own</key><integer>4102444800</integer>"
                  "</dict></dict>");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  // An administrator's policy beside it: its block stands with the others, but is the policy's.
  std::filesystem::create_directory(dir_.path() / "managed.d");
  std::filesystem::rename(
      dir_.write("school.new", testing::xmlPlist("<dict><key>blocked</key><dict><key>"
                                                 "com.example.Policy</key><integer>4102444800"
                                                 "</integer></dict></dict>")),
      dir_.path() / "managed.d/school.plist");
  ASSERT_TRUE(filter_->waitFor("Blocked set now has 2 app(s)")) << filter_->err();
  const auto stopped = [&] {
    filter_->terminate();
    EXPECT_EQ(filter_->wait(), 0) << filter_->err();
    filter_.reset();
  };
  stopped();
  std::filesystem::remove(config());
  startFilter(state);
  EXPECT_THAT(filter_->err(), HasSubstr("<Error> the block list " + config().string() +
                                        " does not exist; the blocks the filter enforced last, "
                                        "as its state keeps them, stay in force"));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked())
      << "the removed file lifted the block";
  const auto ctl = [&](std::vector<std::string> args, int* status = nullptr) {
    args.insert(args.begin(),
                {TEY_FILTER_CTL, "--control", control, "--config", config().string()});
    testing::SpawnedProgram program(dir_.path().string(), args,
                                    testing::SpawnedProgram::Options{"", {applications()}});
    const int exit = program.wait();
    if (status) *status = exit;
    return program.out() + program.err();
  };
  EXPECT_THAT(ctl({"status"}),
              HasSubstr("Its block list is missing: " + config().string() + " does not exist"));
  int status = 0;
  EXPECT_THAT(ctl({"unblock", "com.example.Fetcher"}, &status), HasSubstr("locked"));
  EXPECT_EQ(status, 1) << "the stand-in lost the lock";
  // A refused unblock writes the list again alike: from the stand-in, the first file.
  const auto seen = countOf(filter_->err(), "Blocked set now has");
  ctl({"block", "com.example.Third", "--for", "1h", "--force"}, &status);
  EXPECT_EQ(status, 0);
  // The filter reads the new file in its own time; status answers from what it has read.
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  const auto written = testing::readFile(config().string());
  for (const char* kept : {"<key>com.example.Fetcher</key>", "<key>locked</key>",
                           "<key>com.example.Own</key>", "<key>com.example.Third</key>"}) {
    EXPECT_THAT(written, HasSubstr(kept)) << "the first edit lost it";
  }
  EXPECT_THAT(written, Not(HasSubstr("com.example.Policy"))) << "the policy's block was written";
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  EXPECT_THAT(ctl({"status"}), Not(HasSubstr("missing")));

  // A fresh install: no file, no state.
  stopped();
  std::filesystem::remove(config());
  std::filesystem::remove_all(dir_.path() / "managed.d");
  std::filesystem::remove_all(stateDir);
  startFilter(state);
  EXPECT_THAT(filter_->err(), HasSubstr("does not exist; nothing is blocked by it"));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

// Under a clock set forward, a locked block that the filter holds past its listed end is still
// locked: root's unblock is refused as such (exit 1), and the block and the file stay.
TEST_P(LiveFilterTest, ALockedBlockHeldByAForwardClockIsRefusedToRoot) {
  if (!FakedClock::library()) GTEST_SKIP() << "libfaketime is not installed";
  FakedClock clock(dir_);
  const auto control = (dir_.path() / "control").string();
  restartFilter({"--state-dir", dir_.path().string(), "--control", control}, clock.env());
  const auto seen = countOf(filter_->err(), "Blocked set now has");
  const std::string end = inSeconds(600);
  std::filesystem::rename(
      dir_.write("config.tmp",
                 testing::xmlPlist(
                     "<dict><key>blocked</key><dict><key>com.example.Fetcher</key><real>" + end +
                     "</real></dict><key>locked</key><dict><key>com.example.Fetcher"
                     "</key><real>" +
                     end + "</real></dict></dict>")),
      config());
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 1)) << filter_->err();
  clock.set(std::chrono::hours(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // its next look at the clocks
  testing::SpawnedProgram unblock(
      dir_.path().string(), {TEY_FILTER_CTL, "--control", control, "--config", config().string(),
                             "unblock", "com.example.Fetcher"});
  EXPECT_EQ(unblock.wait(), 1) << unblock.out();
  EXPECT_THAT(unblock.err(), HasSubstr("com.example.Fetcher is locked and held until"));
  EXPECT_THAT(unblock.out(), Not(HasSubstr("was not blocked")));
  // The file keeps the block and its lock (written again alike, as a refused unblock does).
  const auto after = testing::readFile(config().string());
  EXPECT_EQ(countOf(after, "<key>com.example.Fetcher</key>"), 2) << after;
  EXPECT_THAT(after, HasSubstr("<key>locked</key>"));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
}

// A process the filter found blocked is refused by the kernel from then on (EPERM at connect and
// sendmsg), so its flood never reaches the queue; the drop is still logged, an allowed program
// beside it loses nothing, and once the block ends its connects go through again.
TEST_P(LiveFilterTest, AKnownBlockedProcessIsRefusedAtTheDoor) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path has no kernel verdicts";
  if (const auto why = whyNoKernelRecord()) {
    GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
  }
  const auto outcomes = [](const std::string& out, const std::string& what) {
    int count = 0;
    for (std::size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) {
      ++count;
    }
    return count;
  };
  blockAndWait("4102444800");
  const std::vector<std::string> churn = {"198.18.0.1,2001:db8::1", "8080", "4000", "--churn", "2"};
  std::vector<std::string> app = {fetcher_};
  app.insert(app.end(), churn.begin(), churn.end());
  std::vector<std::string> tool = {tool_};
  tool.insert(tool.end(), churn.begin(), churn.end());
  NsProcess blocked(dir_, client_, app);
  NsProcess allowed(dir_, client_, tool);
  blocked.wait();
  allowed.wait();
  EXPECT_EQ(outcomes(blocked.out(), " ok"), 0) << blocked.out();
  EXPECT_GT(outcomes(blocked.out(), "EPERM"), 20) << "refused at the door";
  EXPECT_EQ(outcomes(allowed.out(), "error"), 0) << allowed.out();
  EXPECT_GT(outcomes(allowed.out(), " ok"), 20);
  EXPECT_THAT(filter_->err(), HasSubstr("Dropping flows of com.example.Fetcher (blocked)"));

  // The refused process becomes another program: that one is decided afresh, and passes.
  NsProcess becomes(dir_, client_,
                    {fetcher_, "198.18.0.1", "8080", "1000", "--churn", "1", "--then-exec", tool_});
  becomes.wait();
  EXPECT_GT(outcomes(becomes.out(), "EPERM"), 5) << becomes.out();
  EXPECT_THAT(becomes.out(), HasSubstr("ok 1000")) << "the program it became was refused";

  // The block ends while the process goes on: the kernel refuses it no longer.
  NsProcess later(dir_, client_, {fetcher_, "198.18.0.1", "8080", "4000", "--churn", "3"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  blockAndWait("");
  later.wait();
  const auto lifted = later.out().substr(later.out().size() / 2);
  EXPECT_EQ(outcomes(lifted, "EPERM"), 0) << later.out();
  EXPECT_GT(outcomes(lifted, " ok"), 5) << later.out();
}

// A watched application the filter decided once (as it execed, or at its first connect)
// connects past the queue from then on (the kernel marks its sockets, and the firewall passes
// them), and a connection it opened so is still cut the moment a block begins, though it sends
// nothing: TCP, and connected UDP, whose ends the kernel tells at its first datagram.
TEST_P(LiveFilterTest, AKnownWatchedProcessConnectsPastTheQueueAndIsStillCut) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path has no kernel verdicts";
  if (const auto why = whyNoKernelRecord()) {
    GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
  }
  for (const char* protocol : {"tcp", "udp"}) {
    SCOPED_TRACE(protocol);
    const auto decided = [&] {
      int count = 0;
      std::istringstream lines(filter_->out());
      for (std::string line; std::getline(lines, line);) {
        // Its connects; a late packet of a connection closed already may come in unowned.
        if (line.find(R"("event":"new-flow")") != std::string::npos &&
            line.find(R"("direction":"outbound")") != std::string::npos &&
            line.find(std::string(R"("flow":")") + protocol + " ") != std::string::npos &&
            line.find("198.18.0.1:8080") != std::string::npos) {
          ++count;
        }
      }
      return count;
    };
    std::vector<std::string> argv = {fetcher_,   "198.18.0.1", "8080",   "1000", "0",
                                     "--repeat", "20",         "--idle", "20000"};
    if (std::string_view(protocol) == "udp") argv.push_back("--udp");
    NsProcess app(dir_, client_, argv);
    ASSERT_TRUE(app.waitFor("connected", false)) << app.out();
    EXPECT_THAT(app.out(), Not(HasSubstr("error")));
    // Decided as it execed, or else at its first connect: the others never reach the queue.
    EXPECT_LE(decided(), 1) << filter_->out();
    const auto blocked = Clock::now();
    blockAndWait("4102444800");
    ASSERT_TRUE(app.waitFor("error ECONN", false)) << app.out();
    EXPECT_LT(Clock::now() - blocked, std::chrono::seconds(1));
    // Another process of it is refused too, decided as it execed or at its first connect.
    EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
    blockAndWait("");
  }
}

// A process that becomes a blocked application (exec) while it holds a connection open has
// that connection cut at once, though it sends nothing.
TEST_P(LiveFilterTest, AProcessThatExecsIntoABlockedApplicationIsCut) {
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

// A system service's unconnected datagram socket, whose flows pass unwatched, closes: its
// tracked connections go with it although the closing names no remote end (or, allowed at the
// socket by the kernel, pass no other socket), so a blocked program that takes the port next
// and sends to the same server is refused, not passed on the service's mark.
TEST_P(LiveFilterTest, AnUnconnectedSocketsClosingTakesItsMarkOffThePort) {
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  const std::string service = "system.slice/tey-probe.service";
  blockAndWait("4102444800");
  for (const auto& [server, port] :
       {std::pair("198.18.0.1", "45120"), std::pair("2001:db8::1", "45121")}) {
    SCOPED_TRACE(server);
    // Moved into the service before entering the namespace, whose own /sys shows no cgroups.
    testing::SpawnedProgram sent(
        dir_.path().string(),
        {"sh", "-c", "echo $$ > " + tree->procsFile(service) + " && exec \"$@\"", "sh", "ip",
         "netns", "exec", client_, tool_, server, "8080", "1024", "0", "--unconnected", "--from",
         port});
    sent.wait();
    ASSERT_THAT(sent.out(), StartsWith("ok 1024")) << sent.err();
    if (GetParam() == LivePath::queue || whyNoKernelRecord()) {
      EXPECT_TRUE(waitUntilUntracked(std::stoi(port))) << "its connection outlived the socket";
    }
    // With the kernel's program the service's datagrams passed at its socket, unqueued: their
    // connection may outlive the socket, but passes no other socket's. A child forked without
    // an exec is decided at its first datagram, not by an earlier verdict.
    EXPECT_THAT(fetch(fetcher_, server, "8080", "1024", "0",
                      {"--unconnected", "--from", port, "--in-child"}),
                FailsAsBlocked());
    EXPECT_THAT(fetch(fetcher_, server, "8080", "1024", "0", {"--unconnected", "--from", port}),
                FailsAsBlocked());
  }
}

// A desktop session's application, in the unit GNOME Shell would have started it in, blocked
// and unblocked through the companion command; a system service passes whatever it runs.
TEST_P(LiveFilterTest, AnApplicationUnitIsBlockedAndUnblockedByTheCompanionCommand) {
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
  EXPECT_THAT(fetchIn(scope), FailsAsBlocked());
  EXPECT_THAT(fetchIn(service), StartsWith("ok 100000")) << "a system service is exempt";
  EXPECT_THAT(filter_->err(), HasSubstr("Dropping flows of com.example.Editor (blocked)"));
  EXPECT_THAT(filter_->out(), HasSubstr(R"({"id":"com.example.Editor","source":"app-unit"})"));
  EXPECT_THAT(filter_->out(), HasSubstr(R"("decidedBy":"system-service")"));
  // Blocked, it holds no connection, yet a person looks for it among the applications.
  auto quiet = in(scope, {"sleep", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool blockedListed = false;
  for (const auto& app : nlohmann::json::parse(ctl({"--json", "apps"}))) {
    if (app["id"] != "com.example.Editor") continue;
    blockedListed = true;
    EXPECT_EQ(app["verdict"], "blocked");
    EXPECT_EQ(app["connections"], 0);
  }
  EXPECT_TRUE(blockedListed);
  quiet->signal(SIGKILL);

  ctl({"unblock", "com.example.Editor", "exe:" + tool});
  ASSERT_TRUE(filter_->waitFor("Blocked set now has", true, seen + 2));
  EXPECT_THAT(fetchIn(scope), StartsWith("ok 100000"));
}

// A process that moves into another cgroup is decided afresh before its next connect: a system
// service's program, exempt, that is moved into a blocked application's unit is refused from
// then on, though the kernel had been passing it.
TEST_P(LiveFilterTest, AProcessMovedIntoABlockedUnitIsRefusedFromThen) {
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  const std::string scope =
      "user.slice/user-1000.slice/user@1000.service/app.slice/"
      "app-gnome-com.example.Editor-4242.scope";
  const std::string service = "system.slice/tey-probe.service";
  blockAndWaitFor({"com.example.Editor"});
  testing::SpawnedProgram mover(
      dir_.path().string(),
      {"sh", "-c", "echo $$ > " + tree->procsFile(service) + " && exec \"$@\"", "sh", "ip", "netns",
       "exec", client_, std::filesystem::canonical(tool_).string(), "198.18.0.1", "8080", "0",
       "--flood-connects", "3", "--rate", "200", "--edges"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(tree->move(mover.pid(), scope));
  EXPECT_EQ(mover.wait(), 0) << mover.err();
  // Its outcomes: passing, then refused, and never passing again.
  std::vector<std::string> outcomes;
  std::istringstream lines(mover.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("edge ")) outcomes.push_back(line.substr(line.rfind(' ') + 1));
  }
  ASSERT_GE(outcomes.size(), 2u) << mover.out();
  EXPECT_EQ(outcomes.front(), "ok") << mover.out();
  EXPECT_NE(outcomes.back(), "ok") << mover.out();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1) << mover.out();
}

// A refused process that exits leaves no verdict behind: the program that gets its pid next is
// decided as itself.
TEST_P(LiveFilterTest, APidUsedAgainIsNotTheProcessThatWasRefused) {
  blockAndWait("4102444800");
  NsProcess blocked(dir_, client_, {fetcher_, "198.18.0.1", "8080", "1000"});
  // Taken before the wait, which forgets it.
  const pid_t pid = blocked.pid();
  blocked.wait();
  ASSERT_THAT(blocked.out(), FailsAsBlocked());
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    // The next process made on this machine gets the pid after this one.
    if (!(std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1)) break;
    NsProcess next(dir_, client_, {tool_, "198.18.0.1", "8080", "1000"});
    const pid_t got = next.pid();
    next.wait();
    if (got != pid) continue;
    reused = true;
    EXPECT_THAT(next.out(), StartsWith("ok 1000"));
  }
  if (!reused) {
    GTEST_SKIP() << "pid " << pid << " was not given again within 20 tries (another process "
                 << "of this machine took it first)";
  }
}

// What /proc shows of one of a process's threads: how often it woke so far (its voluntary
// context switches), and whether it waits in a poll of nine descriptors without a timeout, as
// a queue's thread does when it has nothing to look at.
struct ThreadWait {
  std::uint64_t wakes = 0;
  bool pollsForever = false;
};

std::map<std::string, ThreadWait> threadsOf(pid_t pid) {
  std::map<std::string, ThreadWait> threads;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    ThreadWait wait;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        wait.wakes = std::stoull(line.substr(line.find(':') + 1));
      }
    }
    std::ifstream syscall(task.path() / "syscall");
    std::string number, fds, count, timeout;
    syscall >> number >> fds >> count >> timeout;
#if defined(__x86_64__)
    // poll(fds, 9, -1), or ppoll(fds, 9, NULL, ...)
    wait.pollsForever =
        count == "0x9" &&
        ((number == "7" && (timeout == "0xffffffff" || timeout == "0xffffffffffffffff")) ||
         (number == "271" && timeout == "0x0"));
#elif defined(__aarch64__)
    wait.pollsForever = count == "0x9" && number == "73" && timeout == "0x0";
#endif
    threads[task.path().filename().string()] = wait;
  }
  return threads;
}

// With nothing watched, waiting or blocked in its namespace, the filter sleeps: its queue's
// thread waits for a packet, a notice or a change without a timeout, and nothing wakes it.
TEST_P(LiveFilterTest, AtRestTheQueuesThreadSleeps) {
#if !defined(__x86_64__) && !defined(__aarch64__)
  GTEST_SKIP() << "the system call numbers of this machine are not known here";
#endif
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  blockAndWaitFor({});
  // What the start and the fetch left to look at (a verdict in the kernel, the lost-packet
  // count) settles within seconds.
  std::string queue;
  for (int i = 0; i < 100 && queue.empty(); ++i) {
    for (const auto& [id, wait] : threadsOf(filter_->pid())) {
      if (wait.pollsForever) queue = id;
    }
    if (queue.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(queue.empty()) << "no thread of the filter waits without a timeout";
  const auto before = threadsOf(filter_->pid())[queue];
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto after = threadsOf(filter_->pid())[queue];
  EXPECT_TRUE(after.pollsForever);
  EXPECT_EQ(after.wakes, before.wakes) << "the queue's thread woke at rest";
  // A packet still wakes it, and is decided.
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LiveFilterTest,
                         ::testing::Values(LivePath::kernel, LivePath::queue));

}  // namespace
}  // namespace tey
