// The live filter's decisions without root: the judge is real (the provider's, on an in-memory
// host, a process table and Info.plist files on disk), the kernel is the fakes of
// testing/fake_kernel.h, and the steady clock moves only when the test says.
#include "platform/linux/live/core/decision_core.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <string>

#include "platform/linux/live/core/marks.h"
#include "platform/linux/live/core/testing/fake_kernel.h"
#include "provider/testing/provider_fixture.h"

namespace tey {
namespace {

using testing::FakeKernelVerdicts;
using testing::FakePacketVerdicts;
using testing::FakeSocketCutter;
using testing::FakeSocketHolders;
using testing::kStart;
using testing::vendorBlocking;
using Transport = PacketHeaders::Transport;

constexpr pid_t kBlocked = 601;  // com.example.blocked, blocked for an hour
constexpr pid_t kFree = 602;     // com.example.free, not blocked: watched
constexpr pid_t kLater = 603;    // com.example.later, blocked only when a test says so
constexpr pid_t kNobody = 699;   // not a process the table knows

ConnectionEnds endsOf(int protocol, std::uint16_t localPort, std::uint16_t remotePort = 443) {
  ConnectionEnds ends;
  ends.family = AF_INET;
  ends.protocol = protocol;
  ends.localAddress = {198, 18, 0, 2};
  ends.localPort = localPort;
  ends.remoteAddress = {93, 184, 216, 34};
  ends.remotePort = remotePort;
  return ends;
}

struct PacketSpec {
  std::uint32_t id;
  ConnectionEnds ends;
  Transport transport = Transport::tcp;
  bool opens = false;
  std::uint64_t payload = 0;
  std::uint32_t mark = 0;
  bool cutShort = false;
};

QueuedPacket packetOf(const PacketSpec& spec) {
  QueuedPacket packet;
  packet.id = spec.id;
  packet.mark = spec.mark;
  packet.headers.ends = spec.ends;
  packet.headers.transport = spec.transport;
  packet.headers.opensConnection = spec.opens;
  packet.headers.payload = spec.payload;
  packet.headers.cutShort = spec.cutShort;
  return packet;
}

SocketIdentity socketOf(std::uint64_t inode, uid_t uid = 1000) {
  return SocketIdentity{inode, {static_cast<std::uint32_t>(inode), 0}, uid};
}

class DecisionCoreTest : public testing::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    addApp(kBlocked, "/Applications/Blocked.app", "com.example.blocked");
    addApp(kFree, "/Applications/Free.app", "com.example.free");
    addApp(kLater, "/Applications/Later.app", "com.example.later");
    for (const pid_t pid : {kBlocked, kFree, kLater})
      programs[pid] = "/bin/program-" + std::to_string(pid);
    block({{"com.example.blocked", kStart + 3600}});
    start();
    core.attach(provider->judge());
  }

  void block(const std::map<std::string, double>& entries) {
    host->changeConfiguration(vendorBlocking(entries));
  }
  void advance(std::chrono::milliseconds by) { steady += by; }
  void handle(const PacketSpec& spec) {
    core.handlePacket(packetOf(spec));
    verdicts.flush();
  }
  // Looks again as the I/O loop does when nextLook() is due.
  void lookAgainAfter(std::chrono::milliseconds by) {
    advance(by);
    core.lookAgain();
  }

  FakeSocketHolders sockets;
  FakePacketVerdicts verdicts;
  FakeSocketCutter cutter;
  FakeKernelVerdicts kernel;
  std::map<pid_t, std::string> programs;
  int programLooks = 0;  // how often a holder's program was read
  DecisionCore::Clock::time_point steady{std::chrono::hours(1)};
  std::vector<LiveDecision> reports;
  DecisionCore core{{sockets, verdicts, cutter, &kernel},
                    [this](pid_t pid) {
                      ++programLooks;
                      const auto found = programs.find(pid);
                      return found == programs.end() ? std::string() : found->second;
                    },
                    true,
                    [this](const LiveDecision& decision) { reports.push_back(decision); },
                    [this] { return steady; }};
};

// The first packet of a connection, by who holds its socket: the mark the connection
// gets (sent round again), 0 when the packet passes or drops unmarked.
TEST_F(DecisionCoreTest, FirstPacketIsDecidedByTheSocketsHolders) {
  struct Case {
    const char* name;
    int protocol;
    Transport transport;
    std::vector<pid_t> holders;
    std::optional<pid_t> creator;
    uid_t uid;
    PacketVerdict verdict;
    std::uint32_t mark;
    bool cut;
  };
  const Case cases[] = {
      {"blocked holder",
       IPPROTO_TCP,
       Transport::tcp,
       {kBlocked},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkDrop,
       true},
      {"free holder is watched",
       IPPROTO_TCP,
       Transport::tcp,
       {kFree},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkWatch,
       false},
      {"unknown holder passes",
       IPPROTO_TCP,
       Transport::tcp,
       {kNobody},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkAllow,
       false},
      {"any blocked holder blocks",
       IPPROTO_TCP,
       Transport::tcp,
       {kFree, kBlocked},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkDrop,
       true},
      {"any watched holder watches",
       IPPROTO_TCP,
       Transport::tcp,
       {kNobody, kFree},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkWatch,
       false},
      {"the kernel's maker decides",
       IPPROTO_TCP,
       Transport::tcp,
       {kFree},
       kBlocked,
       1000,
       PacketVerdict::repeat,
       kMarkDrop,
       true},
      {"udp of a blocked holder",
       IPPROTO_UDP,
       Transport::udp,
       {kBlocked},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkDrop,
       true},
      {"udp of a free holder",
       IPPROTO_UDP,
       Transport::udp,
       {kFree},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkWatch,
       false},
      {"ping of a blocked holder",
       IPPROTO_ICMP,
       Transport::echo,
       {kBlocked},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkDrop,
       true},
      {"ping of a free holder",
       IPPROTO_ICMP,
       Transport::echo,
       {kFree},
       {},
       1000,
       PacketVerdict::repeat,
       kMarkWatch,
       false},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ends = endsOf(c.protocol, ++port);
    const std::uint64_t inode = port;
    sockets.addSocket(ends, socketOf(inode, c.uid), c.holders, c.creator);
    handle({port, ends, c.transport, c.protocol == IPPROTO_TCP});
    const auto sent = verdicts.of(port);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->verdict, c.verdict);
    EXPECT_EQ(sent->mark.value_or(0) & kMarkMask, c.mark);
    const bool cut = std::find(cutter.destroyed.begin(), cutter.destroyed.end(), inode) !=
                     cutter.destroyed.end();
    EXPECT_EQ(cut, c.cut);
    // The explanation names the address as a person reads it, and the holder that decided.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().why.host, "93.184.216.34");
    if (!c.holders.empty() && !c.creator) {
      EXPECT_EQ(reports.back().why.pid, c.holders.back());
    }
  }
}

// The kernel repeats a verdict on the process that made the socket: a blocked maker is refused
// until its block's end, a watched one's sockets are marked for watching, one that is no
// application's for passing. A verdict on where a flow goes (a local destination), or on holders
// the kernel did not see make the socket, stays with the queue. A change that may end a block
// ends every verdict until the queue finds them again; the once-a-second look ends none.
TEST_F(DecisionCoreTest, TheKernelRepeatsAVerdictOnTheSocketsMaker) {
  struct Case {
    const char* name;
    std::vector<pid_t> holders;
    std::optional<pid_t> maker;
    bool local;
    std::optional<WallTime> refusedUntil;
    std::uint32_t passMark;  // 0: not passed
  };
  const Case cases[] = {
      {"blocked maker", {kBlocked}, kBlocked, false, wallTimeFromSeconds(kStart + 3600), 0},
      {"blocked maker, shared",
       {kFree, kBlocked},
       kBlocked,
       false,
       wallTimeFromSeconds(kStart + 3600),
       0},
      {"watched maker", {kFree}, kFree, false, std::nullopt, kMarkWatch},
      {"no application's", {kNobody}, kNobody, false, std::nullopt, kMarkAllow},
      {"blocked holder, maker not seen", {kBlocked}, std::nullopt, false, std::nullopt, 0},
      {"watched maker, local destination", {kFree}, kFree, true, std::nullopt, 0},
  };
  std::uint64_t inode = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = endsOf(IPPROTO_TCP, static_cast<std::uint16_t>(++inode));
    if (c.local) ends.remoteAddress = {127, 0, 0, 1};
    sockets.addSocket(ends, socketOf(inode), c.holders, c.maker);
    handle({static_cast<std::uint32_t>(inode), ends, Transport::tcp, true});
    const auto refused = kernel.refused.find(inode);
    EXPECT_EQ(refused == kernel.refused.end() ? std::nullopt : std::optional(refused->second),
              c.refusedUntil);
    const auto passed = kernel.passed.find(inode);
    EXPECT_EQ(passed == kernel.passed.end() ? 0u : passed->second, c.passMark);
  }
  const auto kept = kernel.refused.size() + kernel.passed.size();
  advance(std::chrono::seconds(1));
  core.tick();
  EXPECT_EQ(kernel.refused.size() + kernel.passed.size(), kept) << "the tick ends no verdict";
  block({{"com.example.blocked", kStart + 3600}, {"com.example.later", kStart + 60}});
  core.redecideAfterChange();
  EXPECT_TRUE(kernel.refused.empty() && kernel.passed.empty());
  EXPECT_EQ(kernel.emptied, 1);
  sockets.addSocket(endsOf(IPPROTO_TCP, 7100), socketOf(7100), {kLater}, kLater);
  handle({7100, endsOf(IPPROTO_TCP, 7100), Transport::tcp, true});
  EXPECT_EQ(kernel.refused,
            (std::map<std::uint64_t, WallTime>{{7100, wallTimeFromSeconds(kStart + 60)}}));
}

// A process is decided as it execs, before its first connect, and the kernel keeps the verdict
// for that process (its start and exec count): a blocked one is refused until its block's end,
// a watched one's sockets are marked for watching, one that is no application's for passing. A
// process told twice is decided once, as the kernel told it last; a blocked one's drop is
// logged then; past the budget of a second
// the rest are left to their first connect; a change that may end a block ends these verdicts
// too.
TEST_F(DecisionCoreTest, AProcessIsDecidedAsItExecs) {
  const auto execed = [](pid_t pid, std::uint64_t execId = 1) {
    return ExecedProcess{pid, 1000, 7, 5'000'000 + static_cast<std::uint64_t>(pid), execId};
  };
  log.clear();
  core.decideAtExec({execed(kBlocked), execed(kFree), execed(kNobody), execed(kFree, 2)});
  EXPECT_EQ(kernel.processesRefused,
            (std::map<pid_t, WallTime>{{kBlocked, wallTimeFromSeconds(kStart + 3600)}}));
  EXPECT_EQ(kernel.processesPassed,
            (std::map<pid_t, std::uint32_t>{{kFree, kMarkWatch}, {kNobody, kMarkAllow}}));
  ASSERT_EQ(kernel.processesDecided.size(), 3u) << "each process once";
  EXPECT_EQ(kernel.processesDecided[0].pid, kFree);
  EXPECT_EQ(kernel.processesDecided[0].execId, 2u) << "as the kernel told it last";
  EXPECT_EQ(kernel.processesDecided[2].start, 5'000'000u + kBlocked);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].atExec);
  EXPECT_EQ(reports[2].flow, "pid " + std::to_string(kBlocked));
  EXPECT_EQ(reports[2].verdict, "drop");
  EXPECT_EQ(reports[2].decidedBy, DecidedBy::blocked);
  EXPECT_FALSE(reports[2].why.host) << "no destination was asked about";
  // The blocked one's drop is logged as the kernel starts refusing it: a process that connects
  // once and exits is gone before its refusal is read.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "Dropping flows of com.example.blocked (blocked)");

  block({{"com.example.blocked", kStart + 3600}, {"com.example.later", kStart + 60}});
  core.redecideAfterChange();
  EXPECT_TRUE(kernel.processesRefused.empty() && kernel.processesPassed.empty());

  // The budget of a second: what is left over meets the queue at its first connect.
  kernel.processesDecided.clear();
  advance(std::chrono::seconds(1));
  std::vector<ExecedProcess> flood;
  for (pid_t pid = 10'000; pid < 10'000 + DecisionCore::kDecidedAtExec + 50; ++pid) {
    flood.push_back(execed(pid));
  }
  core.decideAtExec(flood);
  EXPECT_EQ(kernel.processesDecided.size(), std::size_t{DecisionCore::kDecidedAtExec});
  core.decideAtExec({execed(kLater)});
  EXPECT_FALSE(kernel.processesRefused.contains(kLater)) << "within the same second";
  advance(std::chrono::seconds(1));
  core.decideAtExec({execed(kLater)});
  EXPECT_EQ(kernel.processesRefused.at(kLater), wallTimeFromSeconds(kStart + 60));
}

// Sockets the kernel marked for watching never reach the queue: the filter reads the whole
// socket table once (an earlier run's marks), then takes each socket the kernel tells at the
// next look, at a change and once a second; one that a connect under way when a block began
// marked is found within a moment of the change. The whole table is read again only where the
// kernel could not tell every mark.
TEST_F(DecisionCoreTest, SocketsTheKernelMarkedAreWatched) {
  kernel.finds = true;
  const auto ends = endsOf(IPPROTO_TCP, 7201);
  sockets.addSocket(ends, socketOf(7201), {kLater}, kLater);
  kernel.marked = {{ends, socketOf(7201), 0}};
  advance(std::chrono::seconds(1));
  core.tick();
  EXPECT_EQ(core.watchedCount(), 1u);
  EXPECT_TRUE(cutter.destroyed.empty());
  EXPECT_EQ(kernel.reads, 1);
  const auto later = endsOf(IPPROTO_TCP, 7203);
  sockets.addSocket(later, socketOf(7203), {kFree}, kFree);
  kernel.marked.push_back({later, socketOf(7203), 0});
  lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  EXPECT_EQ(core.watchedCount(), 2u) << "found at the next look at holders";
  EXPECT_EQ(kernel.reads, 1) << "told, not read from the table";

  block({{"com.example.blocked", kStart + 3600}, {"com.example.later", kStart + 60}});
  const auto late = endsOf(IPPROTO_UDP, 7202);
  sockets.addSocket(late, socketOf(7202), {kLater}, kLater);
  core.redecideAfterChange();
  EXPECT_EQ(cutter.destroyed, std::vector<std::uint64_t>{7201});
  kernel.marked = {{late, socketOf(7202), 0}};
  ASSERT_TRUE(core.nextLook());
  EXPECT_LE(*core.nextLook() - steady,
            DecisionCore::Clock::duration(std::chrono::milliseconds(20)));
  lookAgainAfter(std::chrono::milliseconds(20));
  EXPECT_EQ(cutter.destroyed, (std::vector<std::uint64_t>{7201, 7202}));
  EXPECT_EQ(core.watchedCount(), 1u) << "the free application's stays";
  for (int i = 0; i < 3; ++i) {
    advance(std::chrono::seconds(1));
    core.tick();
    lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  }
  EXPECT_EQ(kernel.reads, 1) << "nothing new: no read of the table";

  // Marks the kernel could not tell: the table is read whole at the next look, once.
  const auto untold = endsOf(IPPROTO_TCP, 7204);
  sockets.addSocket(untold, socketOf(7204), {kLater}, kLater);
  kernel.marked = {{later, socketOf(7203), 0}, {untold, socketOf(7204), 0}};  // the cut ones went
  kernel.told.insert(7204);
  kernel.lost = true;
  lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  EXPECT_EQ(kernel.reads, 2);
  EXPECT_EQ(cutter.destroyed, (std::vector<std::uint64_t>{7201, 7202, 7204}));
  lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  EXPECT_EQ(kernel.reads, 2);
}

// A socket the kernel found in a refused process's hands is cut at once, whether this core
// watched it or takes it up because no queue did; a holder the filter passes (its block ended
// meanwhile) cuts nothing.
TEST_F(DecisionCoreTest, ASocketTheKernelFoundHandedToARefusedProcessIsCut) {
  struct Case {
    const char* name;
    bool watchedHere;
    bool watchUnknown;
    pid_t holder;
    bool cut;
  };
  const Case cases[] = {
      {"watched here", true, false, kBlocked, true},
      {"watched nowhere, taken up", false, true, kBlocked, true},
      {"watched in another queue", false, false, kBlocked, false},
      {"a holder that passes", true, false, kFree, false},
      {"a holder that has gone", true, false, kNobody, false},
  };
  std::uint16_t port = 7300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ends = endsOf(IPPROTO_TCP, ++port);
    sockets.addSocket(ends, socketOf(port), {kFree}, kFree);
    if (c.watchedHere) {
      handle({port, ends, Transport::tcp, true});
      ASSERT_TRUE(verdicts.of(port));
      ASSERT_EQ(verdicts.of(port)->mark, kMarkWatch);
    }
    const auto before = core.watchedCount();
    // Only the kernel saw the new holder: /proc is read before it holds the socket.
    core.handedToRefused({ends, socketOf(port), 0}, c.holder, c.watchUnknown);
    const bool cut =
        std::find(cutter.destroyed.begin(), cutter.destroyed.end(), port) != cutter.destroyed.end();
    EXPECT_EQ(cut, c.cut);
    if (cut) {
      EXPECT_EQ(core.watchedCount(), before - (c.watchedHere ? 1 : 0));
    }
  }
}

// What is not a socket of anyone's, and what cannot be read.
TEST_F(DecisionCoreTest, PacketsWithoutAnOwnerToAsk) {
  // A packet already marked comes back only for its verdict.
  handle({1, endsOf(IPPROTO_TCP, 1), Transport::tcp, false, 0, kMarkDrop | 0x7});
  EXPECT_EQ(verdicts.of(1)->verdict, PacketVerdict::drop);
  EXPECT_EQ(verdicts.of(1)->mark, 0x7u) << "the filter's bits are taken off, others kept";
  handle({2, endsOf(IPPROTO_TCP, 2), Transport::tcp, false, 0, kMarkAllow});
  EXPECT_EQ(verdicts.of(2)->verdict, PacketVerdict::accept);

  // Headers beyond what the queue copied: dropped, and counted for the log.
  handle({3, endsOf(IPPROTO_TCP, 3), Transport::unreadable, false, 0, 0, true});
  EXPECT_EQ(verdicts.of(3)->verdict, PacketVerdict::drop);
  EXPECT_EQ(core.cutShort(), 1u);
  // Ends that cannot be read pass undecided.
  handle({4, endsOf(IPPROTO_TCP, 4), Transport::unreadable});
  EXPECT_EQ(verdicts.of(4)->verdict, PacketVerdict::accept);
  EXPECT_FALSE(verdicts.of(4)->mark);

  // No socket at all (gone): passes unmarked, decided again next time. (A datagram is decided
  // by its closed socket's maker, below.)
  handle({5, endsOf(IPPROTO_TCP, 5), Transport::tcp});
  EXPECT_EQ(verdicts.of(5)->verdict, PacketVerdict::accept);
  EXPECT_FALSE(verdicts.of(5)->mark);

  // A socket of root's that nobody holds, even after waiting: the kernel's own, passes.
  sockets.addSocket(endsOf(IPPROTO_UDP, 6), socketOf(6, 0), {});
  handle({6, endsOf(IPPROTO_UDP, 6), Transport::udp});
  EXPECT_TRUE(verdicts.pending.empty() && !verdicts.of(6)) << "it waits for an owner first";
  for (int i = 0; i < 12 && !verdicts.of(6); ++i) lookAgainAfter(std::chrono::milliseconds(10));
  ASSERT_TRUE(verdicts.of(6));
  EXPECT_EQ(verdicts.of(6)->verdict, PacketVerdict::repeat);
  EXPECT_EQ(*verdicts.of(6)->mark & kMarkMask, kMarkAllow);

  // No judge: nothing is decided.
  core.attach(nullptr);
  sockets.addSocket(endsOf(IPPROTO_TCP, 7), socketOf(7), {kBlocked});
  handle({7, endsOf(IPPROTO_TCP, 7), Transport::tcp, true});
  EXPECT_EQ(verdicts.of(7)->verdict, PacketVerdict::accept);
}

// A socket nobody holds yet (handed over a Unix socket, say): its packets wait while the owner
// is looked for, then go together with the verdict of whoever turned up.
TEST_F(DecisionCoreTest, AnOwnerThatAppearsLateDecidesEveryWaitingPacket) {
  const auto ends = endsOf(IPPROTO_UDP, 5000);
  sockets.addSocket(ends, socketOf(50), {kBlocked});
  sockets.hideHoldersUntilLook(50, 3);
  handle({1, ends, Transport::udp});
  handle({2, ends, Transport::udp});
  EXPECT_TRUE(verdicts.all().empty());
  ASSERT_TRUE(core.nextLook());
  EXPECT_EQ(*core.nextLook(), steady + ConnectionTable::kOwnerLookEvery);
  for (int i = 0; i < 5 && verdicts.all().empty(); ++i) {
    lookAgainAfter(ConnectionTable::kOwnerLookEvery);
  }
  ASSERT_EQ(verdicts.sent.size(), 2u);
  EXPECT_EQ(verdicts.sent[0].packetId, 1u) << "first packet first";
  for (const auto& sent : verdicts.sent) EXPECT_EQ(*sent.mark & kMarkMask, kMarkDrop);
  EXPECT_EQ(cutter.destroyed, std::vector<std::uint64_t>{50});
  EXPECT_GE(sockets.rescans, 1) << "one look at /proc per round";
}

// A user's socket that hides from every look: after the patience is spent it is decided with
// no owner, unmarked, so its next packet is decided again and a holder found then counts.
TEST_F(DecisionCoreTest, AHolderThatHidesIsDecidedAtEachPacketUntilFound) {
  const auto ends = endsOf(IPPROTO_UDP, 5001);
  sockets.addSocket(ends, socketOf(51), {kBlocked});
  sockets.hideHoldersUntilLook(51, 1000);
  handle({1, ends, Transport::udp});
  for (int i = 0; i < 20 && !verdicts.of(1); ++i) lookAgainAfter(ConnectionTable::kOwnerLookEvery);
  ASSERT_TRUE(verdicts.of(1));
  EXPECT_EQ(verdicts.of(1)->verdict, PacketVerdict::accept);
  EXPECT_FALSE(verdicts.of(1)->mark) << "no mark: decided again at its next packet";

  sockets.hideHoldersUntilLook(51, 0);
  handle({2, ends, Transport::udp});
  EXPECT_EQ(*verdicts.of(2)->mark & kMarkMask, kMarkDrop);
}

// A watched connection is decided again when its socket changes hands, when a holder becomes
// another program, and when a block starts; each time the socket is cut.
TEST_F(DecisionCoreTest, AWatchedConnectionIsCutWhenItsDecisionChanges) {
  struct Case {
    const char* name;
    std::function<void(std::uint64_t inode)> change;
  };
  const Case cases[] = {
      {"handed to a blocked process",
       [this](std::uint64_t inode) {
         sockets.setHolders(inode, {kBlocked});
         lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
       }},
      {"shared with a blocked process",
       [this](std::uint64_t inode) {
         sockets.setHolders(inode, {kFree, kBlocked});
         lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
       }},
      {"its holder execs a blocked program",
       [this](std::uint64_t) {
         programs[kFree] = "/Applications/Blocked.app/Contents/MacOS/Exec";
         processes->setPath(kFree, "/Applications/Blocked.app/Contents/MacOS/Exec");
         lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
       }},
      {"an exec reported by the kernel",
       [this](std::uint64_t) {
         processes->setPath(kFree, "/Applications/Blocked.app/Contents/MacOS/Exec");
         core.handleExecs({kFree});
       }},
      {"a block starts",
       [this](std::uint64_t) {
         block({{"com.example.blocked", kStart + 3600}, {"com.example.free", kStart + 60}});
         core.redecideWatched();
       }},
      {"the sweep finds a move",
       [this](std::uint64_t inode) {
         sockets.setHolders(inode, {kBlocked});
         advance(std::chrono::seconds(1));
         core.tick();
       }},
  };
  std::uint16_t port = 6000;
  for (const bool inKernel : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (inKernel ? ", marked by the kernel" : ", queued"));
      processes->setPath(kFree, "/Applications/Free.app/Contents/MacOS/Exec");
      programs[kFree] = "/bin/program-free";
      block({{"com.example.blocked", kStart + 3600}});
      const auto ends = endsOf(IPPROTO_TCP, ++port);
      const std::uint64_t inode = port;
      sockets.addSocket(ends, socketOf(inode), {kFree});
      const auto before = core.watchedCount();
      if (inKernel) {
        kernel.finds = true;
        kernel.marked = {{ends, socketOf(inode), 0}};
        advance(std::chrono::seconds(1));
        core.tick();
      } else {
        handle({port, ends, Transport::tcp, true});
        ASSERT_EQ(*verdicts.of(port)->mark & kMarkMask, kMarkWatch);
      }
      const auto watched = core.watchedCount();
      ASSERT_EQ(watched, before + 1);

      // Nothing changed: looking again keeps it.
      lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
      ASSERT_TRUE(cutter.destroyed.empty() || cutter.destroyed.back() != inode);

      c.change(inode);
      ASSERT_FALSE(cutter.destroyed.empty());
      EXPECT_EQ(cutter.destroyed.back(), inode);
      EXPECT_EQ(core.watchedCount(), watched - 1) << "a cut connection is forgotten";
      EXPECT_EQ(reports.back().verdict, "drop");
      EXPECT_FALSE(reports.back().newFlow);
    }
  }
}

// A watched socket that its maker let go (a TCP end lingering after its process ended) is
// decided again once, then only when someone takes it: not at every look for a minute.
TEST_F(DecisionCoreTest, AWatchedSocketLetGoIsDecidedAgainOnlyWhenTaken) {
  const auto ends = endsOf(IPPROTO_TCP, 7100);
  sockets.addSocket(ends, socketOf(71), {}, kLater);
  handle({1, ends, Transport::tcp, true});
  ASSERT_EQ(*verdicts.of(1)->mark & kMarkMask, kMarkWatch);
  programs.erase(kLater);  // the maker ended
  lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  const int settled = programLooks;
  for (int i = 0; i < 20; ++i) lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  EXPECT_EQ(programLooks, settled) << "decided again at every look";
  EXPECT_EQ(core.watchedCount(), 1u);

  // Taken by a blocked process: decided, and cut.
  sockets.setHolders(71, {kBlocked});
  lookAgainAfter(RedecisionPolicy::kExecCheckEvery);
  EXPECT_EQ(cutter.destroyed, std::vector<std::uint64_t>{71});
  EXPECT_EQ(core.watchedCount(), 0u);
}

// Data of a watched connection before its mark took: each new window is decided once.
TEST_F(DecisionCoreTest, WatchedDataIsDecidedByWindow) {
  const auto ends = endsOf(IPPROTO_TCP, 7000);
  sockets.addSocket(ends, socketOf(70), {kFree});
  handle({1, ends, Transport::tcp, true});
  handle({2, ends, Transport::tcp, false, 100});
  EXPECT_EQ(verdicts.of(2)->verdict, PacketVerdict::accept);
  // The block is not seen until the next window: this one was decided already.
  block({{"com.example.free", kStart + 60}});
  handle({3, ends, Transport::tcp, false, ConnectionTable::kWindowBytes});
  EXPECT_EQ(verdicts.of(3)->verdict, PacketVerdict::accept);
  EXPECT_TRUE(cutter.destroyed.empty());
  handle({4, ends, Transport::tcp, false, 100});
  EXPECT_EQ(verdicts.of(4)->verdict, PacketVerdict::repeat);
  EXPECT_EQ(*verdicts.of(4)->mark & kMarkMask, kMarkDrop);
  EXPECT_EQ(cutter.destroyed, std::vector<std::uint64_t>{70});
}

// A packet the cut socket queued before its cut, arriving when its socket is gone, is dropped:
// it is not taken for whatever binds the port nex
TEST_F(DecisionCoreTest, APacketFromACutEndIsDropped) {
  const auto ends = endsOf(IPPROTO_UDP, 8000);
  sockets.addSocket(ends, socketOf(80), {kBlocked});
  handle({1, ends, Transport::udp});
  ASSERT_EQ(cutter.destroyed, std::vector<std::uint64_t>{80});
  sockets.removeSocket(ends);
  handle({2, ends, Transport::udp});
  EXPECT_EQ(verdicts.of(2)->verdict, PacketVerdict::drop);
  EXPECT_FALSE(verdicts.of(2)->mark);

  // Long after the cut, a socket-less packet on those ends is decided as whoever's it is: here
  // a closed socket's of the free application.
  advance(ConnectionTable::kCutMemory + std::chrono::seconds(1));
  sockets.closedMakers[{IPPROTO_UDP, 8000}] = {kFree};
  handle({3, ends, Transport::udp});
  EXPECT_EQ(verdicts.of(3)->verdict, PacketVerdict::accept);
}

// A datagram whose socket closed while it waited in the queue (its sender closes each socket at
// once): decided by the maker the kernel recorded at the closing. Where no record tells who
// sent it, it does not pass while anything is blocked; what is no datagram, arrives, or goes to
// a local destination is not held to that.
TEST_F(DecisionCoreTest, ADatagramWhoseSocketClosedIsDecidedByItsMaker) {
  struct Case {
    const char* name;
    int protocol;
    Transport transport;
    bool inbound;
    bool local;
    std::optional<ClosedSocketMaker> maker;
    PacketVerdict verdict;
    bool refusedInKernel;
  };
  const Case cases[] = {
      {"blocked maker", IPPROTO_UDP, Transport::udp, false, false, ClosedSocketMaker{kBlocked},
       PacketVerdict::drop, true},
      {"blocked maker, udp-lite", IPPROTO_UDPLITE, Transport::udp, false, false,
       ClosedSocketMaker{kBlocked}, PacketVerdict::drop, true},
      {"free maker", IPPROTO_UDP, Transport::udp, false, false, ClosedSocketMaker{kFree},
       PacketVerdict::accept, false},
      {"no application's maker", IPPROTO_UDP, Transport::udp, false, false,
       ClosedSocketMaker{kNobody}, PacketVerdict::accept, false},
      {"maker ended", IPPROTO_UDP, Transport::udp, false, false, ClosedSocketMaker{std::nullopt},
       PacketVerdict::accept, false},
      {"no record", IPPROTO_UDP, Transport::udp, false, false, std::nullopt, PacketVerdict::drop,
       false},
      {"no record, local destination", IPPROTO_UDP, Transport::udp, false, true, std::nullopt,
       PacketVerdict::accept, false},
      {"no record, arriving", IPPROTO_UDP, Transport::udp, true, false, std::nullopt,
       PacketVerdict::accept, false},
      {"no record, tcp", IPPROTO_TCP, Transport::tcp, false, false, std::nullopt,
       PacketVerdict::accept, false},
  };
  std::uint16_t port = 46000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ends = endsOf(c.protocol, ++port);
    if (c.local) ends.remoteAddress = {127, 0, 0, 1};
    if (c.maker) sockets.closedMakers[{c.protocol, port}] = *c.maker;
    QueuedPacket packet = packetOf({port, ends, c.transport});
    packet.inbound = c.inbound;
    core.handlePacket(packet);
    verdicts.flush();
    const auto sent = verdicts.of(port);
    ASSERT_TRUE(sent) << "decided at once, without waiting";
    EXPECT_EQ(sent->verdict, c.verdict);
    EXPECT_FALSE(sent->mark) << "the next socket on these ends is another";
    EXPECT_EQ(kernel.refusedClosed.contains(port), c.refusedInKernel);
    if (c.refusedInKernel) {
      EXPECT_EQ(kernel.refusedClosed[port], wallTimeFromSeconds(kStart + 3600));
    }
  }
  EXPECT_TRUE(cutter.destroyed.empty()) << "nothing is left to cut";
  EXPECT_EQ(core.watchedCount(), 0u);
  EXPECT_EQ(sockets.rescans, 0) << "no /proc read for a socket that is gone";

  // A socket that closes while its holders are looked for (the kernel's record of its maker
  // going with it) is decided as one that is gone, not as one of root's that nobody holds.
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "its maker recorded at the closing" : "no record");
    const std::uint16_t at = recorded ? 46200 : 46201;
    const auto ends = endsOf(IPPROTO_UDP, at);
    sockets.addSocket(ends, socketOf(at, 0), {});
    sockets.closeWhenLookedFor(at);
    if (recorded) sockets.closedMakers[{IPPROTO_UDP, at}] = {kBlocked};
    handle({at, ends, Transport::udp});
    ASSERT_TRUE(verdicts.of(at)) << "decided at once, without waiting";
    EXPECT_EQ(verdicts.of(at)->verdict, PacketVerdict::drop);
    EXPECT_FALSE(verdicts.of(at)->mark);
  }
  EXPECT_EQ(sockets.stillOpenAnswers, (std::vector<bool>{false, false}))
      << "asked before all of /proc is read, which a socket gone needs not";

  // The port of a refused one is anyone's next: a closed socket of the free application's there.
  sockets.closedMakers[{IPPROTO_UDP, 46001}] = {kFree};
  handle({100, endsOf(IPPROTO_UDP, 46001), Transport::udp});
  EXPECT_EQ(verdicts.of(100)->verdict, PacketVerdict::accept);

  // With nothing blocked, nothing is lost: a datagram nobody can be told the sender of passes.
  block({});
  handle({101, endsOf(IPPROTO_UDP, 46100), Transport::udp});
  EXPECT_EQ(verdicts.of(101)->verdict, PacketVerdict::accept);
}

// A closed socket takes its connection with it: the next socket on those ends is new, and the
// kernel's tracked connection is forgotten too.
TEST_F(DecisionCoreTest, AClosedSocketIsForgottenWithItsConnection) {
  const auto ends = endsOf(IPPROTO_TCP, 9000);
  sockets.addSocket(ends, socketOf(90), {kFree});
  handle({1, ends, Transport::tcp, true});
  ASSERT_EQ(core.watchedCount(), 1u);
  ConnectionEnds closed = ends;
  closed.protocol = 0;  // the kernel did not say which
  core.socketClosed(closed, 90);
  EXPECT_EQ(core.watchedCount(), 0u);
  EXPECT_EQ(sockets.forgotten, std::vector<std::uint64_t>{90});
  EXPECT_EQ(cutter.forgottenEnds.size(), 2u) << "tcp and udp, as the protocol is unknown";

  // A socket that went without a notice is forgotten by the sweep.
  handle({2, ends, Transport::tcp, true});
  ASSERT_EQ(core.watchedCount(), 1u);
  sockets.removeSocket(ends);
  core.tick();
  EXPECT_EQ(core.watchedCount(), 0u);
}

// An unconnected datagram socket's closing names its local end alone: the connections it sent
// on go with it all the same, tracked ones too, so a socket that takes its port next is asked
// about rather than passed on their marks. Another socket's connections on the port stay.
TEST_F(DecisionCoreTest, AnUnconnectedDatagramSocketsClosingTakesItsConnections) {
  const auto toWeb = endsOf(IPPROTO_UDP, 46300, 443);
  const auto toNames = endsOf(IPPROTO_UDP, 46300, 53);
  const auto other = endsOf(IPPROTO_UDP, 46300, 123);
  sockets.addSocket(toWeb, socketOf(93), {kFree});
  sockets.addSocket(toNames, socketOf(93), {kFree});
  sockets.addSocket(other, socketOf(94), {kFree});
  handle({1, toWeb, Transport::udp});
  handle({2, toNames, Transport::udp});
  handle({3, other, Transport::udp});
  ASSERT_EQ(core.watchedCount(), 3u);
  ConnectionEnds closed;  // bound to any address, with no remote end
  closed.family = AF_INET;
  closed.protocol = IPPROTO_UDP;
  closed.localPort = 46300;
  core.socketClosed(closed, 0, 93);  // closed by its holder: no inode left, its cookie told
  EXPECT_EQ(core.watchedCount(), 1u) << "the other socket's stays";
  EXPECT_EQ(cutter.forgottenEnds, (std::vector<ConnectionEnds>{toWeb, toNames}));

  // Its socket's closing not told (the notices overran), a watched flow costs a look at its
  // ends at the next look at holders, not a read of all of /proc.
  sockets.removeSocket(other);
  sockets.closeWhenLookedFor(94);
  lookAgainAfter(std::chrono::milliseconds(50));
  EXPECT_EQ(sockets.stillOpenAnswers, std::vector<bool>{false});
  EXPECT_EQ(core.watchedCount(), 0u);
  EXPECT_EQ(cutter.forgottenEnds.back(), other);
}

// Notices of closed sockets lost at once (the kernel's buffer overran under a flood): the
// datagram flows whose sockets are gone lose their tracked connections then, not a second
// later, while a socket still open keeps its flow.
TEST_F(DecisionCoreTest, LostClosingNoticesAreMadeUpForAtOnce) {
  const auto gone = endsOf(IPPROTO_UDP, 46400, 443);
  const auto open = endsOf(IPPROTO_UDP, 46401, 443);
  sockets.addSocket(gone, socketOf(95), {kFree});
  sockets.addSocket(open, socketOf(96), {kFree});
  handle({1, gone, Transport::udp});
  handle({2, open, Transport::udp});
  ASSERT_EQ(core.watchedCount(), 2u);
  sockets.removeSocket(gone);
  core.closedNoticesMissed();
  EXPECT_EQ(cutter.forgottenEnds, std::vector<ConnectionEnds>{gone});
  EXPECT_EQ(core.watchedCount(), 1u);
}

// A socket that takes the ends of a watched flow whose closing was not heard of yet (the
// kernel tells of it later, or the notice was lost) is a new flow all the same: a datagram has
// nothing like a SYN to say so, only its socket does. Decided as the old flow, with the old
// socket's holders gone, a blocked application's connected UDP socket would pass for good.
TEST_F(DecisionCoreTest, ADatagramFromANewSocketOnWatchedEndsIsANewFlow) {
  const auto ends = endsOf(IPPROTO_UDP, 9100);
  sockets.addSocket(ends, socketOf(91), {kFree});
  handle({1, ends, Transport::udp});
  ASSERT_EQ(core.watchedCount(), 1u);
  sockets.removeSocket(ends);
  sockets.addSocket(ends, socketOf(92), {kBlocked});
  handle({2, ends, Transport::udp, false, 512});
  EXPECT_EQ(verdicts.of(2)->verdict, PacketVerdict::repeat);
  EXPECT_EQ(verdicts.of(2)->mark, kMarkDrop);
  EXPECT_EQ(cutter.destroyed, std::vector<std::uint64_t>{92});

  // Nor does the sweep keep an entry whose ends another socket has now.
  const auto other = endsOf(IPPROTO_UDP, 9101);
  sockets.addSocket(other, socketOf(93), {kFree});
  handle({3, other, Transport::udp});
  ASSERT_EQ(core.watchedCount(), 1u);
  sockets.removeSocket(other);
  sockets.addSocket(other, socketOf(94), {kFree});
  core.tick();
  EXPECT_EQ(core.watchedCount(), 0u);

  // Nor a change of the list: the entry goes with its tracked connection, whose mark would
  // pass the new socket's datagrams in the kernel, undecided.
  const auto third = endsOf(IPPROTO_UDP, 9102);
  sockets.addSocket(third, socketOf(95), {kFree});
  handle({4, third, Transport::udp});
  ASSERT_EQ(core.watchedCount(), 1u);
  sockets.removeSocket(third);
  sockets.addSocket(third, socketOf(96), {kBlocked});
  cutter.forgottenEnds.clear();
  core.redecideAfterChange();
  EXPECT_EQ(core.watchedCount(), 0u);
  EXPECT_EQ(cutter.forgottenEnds.size(), 1u);
}

// Packets still waiting when the filter stops are let go, not left to the kernel.
TEST_F(DecisionCoreTest, WaitingPacketsAreReleasedWhenTheCoreEnds) {
  FakePacketVerdicts released;
  {
    DecisionCore other{{sockets, released, cutter},
                       [](pid_t) { return std::string(); },
                       false,
                       [](const LiveDecision&) {},
                       [this] { return steady; }};
    other.attach(provider->judge());
    const auto ends = endsOf(IPPROTO_UDP, 9100);
    sockets.addSocket(ends, socketOf(91), {kBlocked});
    sockets.hideHoldersUntilLook(91, 1000);
    other.handlePacket(packetOf({1, ends, Transport::udp}));
    EXPECT_TRUE(released.all().empty());
  }
  ASSERT_EQ(released.sent.size(), 1u);
  EXPECT_EQ(released.sent[0].verdict, PacketVerdict::accept);
}

// With several holders, any blocked one blocks (and its block's end stands); any watched one
// watches.
TEST(DecideForHolders, TheStrictestHolderDecides) {
  const WallTime end = wallTimeFromSeconds(testing::kStart + 60);
  // The owner's pid, or 0 for none: 0 names no holder here.
  const auto judge = [&](const std::optional<FlowOwner>& owner, Explanation* why) -> Judgement {
    const std::int32_t pid = owner.has_value() ? owner.value().pid.value_or(0) : 0;
    if (why && pid != 0) why->pid = pid;
    Judgement judgement;  // allowed, no one's
    if (pid == 2) {
      judgement.verdict = Verdict::watch;
      judgement.decidedBy = DecidedBy::notBlocked;
    } else if (pid == 3) {
      judgement.verdict = Verdict::drop;
      judgement.decidedBy = DecidedBy::blocked;
      judgement.blockedUntil = end;
    }
    return judgement;
  };
  struct Case {
    std::vector<pid_t> holders;
    Verdict verdict;
  };
  const Case cases[] = {
      {{}, Verdict::allow},       {{1}, Verdict::allow},   {{2}, Verdict::watch},
      {{1, 2}, Verdict::watch},   {{2, 3}, Verdict::drop}, {{3, 2}, Verdict::drop},
      {{1, 1, 3}, Verdict::drop},
  };
  for (const auto& c : cases) {
    const auto judgement = decideForHolders(c.holders, nullptr, judge);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(judgement.blockedUntil,
              c.verdict == Verdict::drop ? std::optional(end) : std::nullopt);
  }
  // The explanation is the deciding holder's, not the last one asked.
  Explanation why;
  decideForHolders({2, 1}, &why, judge);
  EXPECT_EQ(why.pid, 2);
}

}  // namespace
}  // namespace tey
