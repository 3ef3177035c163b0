/*
 * Drives a provider with made-up processes, a clock the tests set and an in-memory host, and
 * checks both the verdict and the step that decided it. Each test starts from the processes and
 * block list of SetUp; many then replace the list through the host, which makes the provider
 * reload on the same thread. New flows are asked through handleNewFlow and data windows through
 * the inbound and outbound helpers. The later tests add bundles on disk, signing identifiers and a
 * second provider that identifies processes from a table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/testing/allocation_counter.h"
#include "provider/testing/provider_fixture.h"

namespace tey {
namespace {

using testing::infoPlist;
using testing::kStart;
using testing::vendorBlocking;
using testing::withUserBlocks;
using Kind = NewFlowVerdict::Kind;

// Each pid stands for one way through the chain: 501 is an ordinary blocked app and 506 one that
// is not blocked, 502, 507 and 508 carry the product's own prefix, 503 lies in a system location,
// 504 has an empty bundle identifier and 505 runs outside any bundle.
class FlowVerdictsTest : public testing::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    addApp(501, "/Applications/Editor.app", "com.example.editor");
    addApp(502, "/Applications/Tey.app", "com.pelmo.tey.agent");
    addApp(503, "/System/Library/CoreServices/Agent.app", "com.example.agent");
    addApp(504, "/Applications/NoId.app", "");
    processes->setPath(505, "/usr/local/bin/tool");
    addApp(506, "/Applications/Other.app", "com.example.other");
    // Named as ours: one signed by our team, one of a user's that is not.
    addApp(507, "/Applications/Tey Helper.app", "com.pelmo.tey.helper");
    // The signature has three states here: 507 is ours, 508 is not, and 502 has no answer set.
    // Only a definite no takes the exemption away.
    processes->setSignedByOwnTeam(507, true);
    addApp(508, "/Users/u/T.app", "com.pelmo.tey.T");
    processes->setSignedByOwnTeam(508, false);
    // The list also names the identifiers of 502 and 503, so allowing them shows that their
    // exemptions win over a block. It is set before start, which therefore has to read it by
    // itself.
    host->setFilterConfiguration(vendorBlocking({{"com.example.editor", kStart + 3600},
                                                 {"com.pelmo.tey.agent", kStart + 3600},
                                                 {"com.example.agent", kStart + 3600}}));
    start();
    // Drops what start-up wrote, so that a test can compare the whole log with the lines it
    // expects.
    log.clear();
  }
};

TEST_F(FlowVerdictsTest, NewFlowChain) {
  struct Case {
    const char* name;
    FilterFlow flow;
    NewFlowVerdict verdict;
    DecidedBy step;
  };
  // The altered flows all begin as the plain flow of 501, which is dropped; a different result can
  // only come from the one field changed.
  FilterFlow notSocket = flowOf(501);
  notSocket.isSocketFlow = false;
  FilterFlow noToken = flowOf(501);
  noToken.sourceAppAuditToken.reset();
  FilterFlow shortToken = flowOf(501);
  // Leaves 31 bytes, one fewer than ownerOf accepts, so the flow must count as having no owner
  // rather than be read from a partial token.
  shortToken.sourceAppAuditToken->pop_back();
  FilterFlow unknownHost = flowOf(501);
  // With no endpoint the host is unknown, which must not pass for local: the owner is still looked
  // up and the block applies.
  unknownHost.endpoints = {};
  const Case cases[] = {
      {"not a socket flow", notSocket, NewFlowVerdict::allow(), DecidedBy::notSocket},
      {"local destination of a blocked app", flowOf(501, "192.168.1.20"), NewFlowVerdict::allow(),
       DecidedBy::localDestination},
      {"loopback of a blocked app", flowOf(501, "::1"), NewFlowVerdict::allow(),
       DecidedBy::localDestination},
      {"no token", noToken, NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"31-byte token", shortToken, NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"pid 0", flowOf(0), NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"negative pid", flowOf(-4), NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"exited process", flowOf(999), NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"outside any bundle", flowOf(505), NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"bundle without identifier", flowOf(504), NewFlowVerdict::allow(), DecidedBy::noOwner},
      {"own product although listed (a replay: no signature to check)", flowOf(502),
       NewFlowVerdict::allow(), DecidedBy::ownProduct},
      {"own product signed by our team", flowOf(507), NewFlowVerdict::allow(),
       DecidedBy::ownProduct},
      {"named as ours, not signed by our team: watched", flowOf(508), NewFlowVerdict::filterData(),
       DecidedBy::notBlocked},
      {"system location although listed", flowOf(503), NewFlowVerdict::allow(),
       DecidedBy::systemLocation},
      {"blocked", flowOf(501), NewFlowVerdict::drop(), DecidedBy::blocked},
      {"blocked, remote host unknown", unknownHost, NewFlowVerdict::drop(), DecidedBy::blocked},
      {"not blocked: watched", flowOf(506), NewFlowVerdict::filterData(), DecidedBy::notBlocked},
  };
  for (const auto& c : cases) {
    const auto decision = provider->handleNewFlow(c.flow);
    EXPECT_EQ(decision.verdict, c.verdict) << c.name;
    // The step is checked as well because many rows share the verdict allow: without it, a flow
    // allowed for the wrong reason would pass.
    EXPECT_EQ(decision.decidedBy, c.step) << c.name;
  }
}

TEST_F(FlowVerdictsTest, NoOwnerLookupForNonSocketOrLocalFlows) {
  FilterFlow notSocket = flowOf(501);
  notSocket.isSocketFlow = false;
  provider->handleNewFlow(notSocket);
  // Neither a zone suffix nor upper case may hide a local destination. If either did, the token of
  // 501 would be looked up and the counts below would not be 0.
  provider->handleNewFlow(flowOf(501, "fe80::1%en0"));
  provider->handleNewFlow(flowOf(501, "LOCALHOST"));
  EXPECT_EQ(processes->tokenCalls, 0);
  EXPECT_EQ(processes->pathCalls, 0);
}

// The data chain is the new-flow chain without its first two tests, kind of flow and destination.
// The last two rows show it: both flows are allowed when new, yet their data is dropped.
TEST_F(FlowVerdictsTest, DataChainAskesEveryFlowAndAppliesExemptionsThroughIsBlocked) {
  struct Case {
    const char* name;
    FilterFlow flow;
    DataVerdict verdict;
    DecidedBy step;
  };
  FilterFlow noToken = flowOf(501);
  noToken.sourceAppAuditToken.reset();
  FilterFlow notSocket = flowOf(501);
  notSocket.isSocketFlow = false;
  const Case cases[] = {
      {"no token", noToken, DataVerdict::passAndPeek(), DecidedBy::noOwner},
      {"pid 0", flowOf(0), DataVerdict::passAndPeek(), DecidedBy::noOwner},
      {"negative pid", flowOf(-1), DataVerdict::passAndPeek(), DecidedBy::noOwner},
      {"own product", flowOf(502), DataVerdict::passAndPeek(), DecidedBy::ownProduct},
      {"named as ours, not signed by our team", flowOf(508), DataVerdict::passAndPeek(),
       DecidedBy::notBlocked},
      {"system location", flowOf(503), DataVerdict::passAndPeek(), DecidedBy::systemLocation},
      {"not blocked", flowOf(506), DataVerdict::passAndPeek(), DecidedBy::notBlocked},
      {"blocked", flowOf(501), DataVerdict::drop(), DecidedBy::blocked},
      {"local destination is not tested on data", flowOf(501, "127.0.0.1"), DataVerdict::drop(),
       DecidedBy::blocked},
      {"kind of flow is not tested on data", notSocket, DataVerdict::drop(), DecidedBy::blocked},
  };
  for (const auto& c : cases) {
    // Each row is asked in both directions, which must give the same answer.
    for (const auto& decision : {inbound(c.flow), outbound(c.flow)}) {
      EXPECT_EQ(decision.verdict, c.verdict) << c.name;
      EXPECT_EQ(decision.decidedBy, c.step) << c.name;
    }
  }
}

TEST_F(FlowVerdictsTest, ABlockThatBeginsLaterCutsTheWatchedFlowAtItsNextWindow) {
  for (const bool viaInbound : {true, false}) {
    // Clears the block left by the first round; without this, the second round's new flow would be
    // dropped instead of watched.
    host->changeConfiguration(PlistDictionary{});
    const auto flow = flowOf(506);
    EXPECT_EQ(provider->handleNewFlow(flow).verdict.kind, Kind::filterData);
    EXPECT_EQ(inbound(flow).verdict, DataVerdict::passAndPeek());
    // The reload runs inside this call, so the very next window must see the block, although the
    // flow itself has not changed.
    host->changeConfiguration(vendorBlocking({{"com.example.other", kStart + 60}}));
    const auto next = viaInbound ? inbound(flow) : outbound(flow);
    EXPECT_EQ(next.verdict, DataVerdict::drop()) << viaInbound;
  }
}

// A user's own block, by the audit token's effective uid: that user's flows are dropped, new
// and watched alike; another user's, root's and a token whose user is unknown are not.
TEST_F(FlowVerdictsTest, AUsersOwnBlockDropsThatUsersFlowsAlone) {
  // These three share the bundle path and identifier of 506, so only the user can make their
  // verdicts differ.
  addApp(511, "/Applications/Other.app", "com.example.other");
  addApp(512, "/Applications/Other.app", "com.example.other");
  addApp(513, "/Applications/Other.app", "com.example.other");
  // The second argument is a user: this 501 is the uid named in the list below, not the editor's
  // pid.
  processes->setUser(506, 501);
  processes->setUser(511, 502);
  processes->setUser(512, 0);
  // 513: the platform cannot tell.
  host->changeConfiguration(withUserBlocks(vendorBlocking({{"com.example.editor", kStart + 3600}}),
                                           {{"501", {{"com.example.other", kStart + 7200}}},
                                            {"0", {{"com.example.other", kStart + 7200}}}}));
  Explanation why;
  // The explanation must name the user whose block applied and that block's own end, kStart +
  // 7200, not the 3600 of the list for everyone.
  EXPECT_EQ(provider->handleNewFlow(flowOf(506), &why).verdict.kind, Kind::drop);
  EXPECT_EQ(why.blockedFor, 501u);
  EXPECT_EQ(why.blockedUntil, wallTimeFromSeconds(kStart + 7200));
  EXPECT_EQ(inbound(flowOf(506)).verdict, DataVerdict::drop());
  // 511 belongs to user 502, who has no list; 512 belongs to root, whose entry "0" is given but
  // must have no effect; 513 has no known user. All three stay watched.
  for (const int pid : {511, 512, 513}) {
    EXPECT_EQ(provider->handleNewFlow(flowOf(pid)).verdict.kind, Kind::filterData) << pid;
    EXPECT_EQ(inbound(flowOf(pid)).verdict.kind, DataVerdict::Kind::passAndPeek) << pid;
  }
  // No user was set for 501, and the list for everyone still drops it.
  EXPECT_EQ(provider->handleNewFlow(flowOf(501)).verdict.kind, Kind::drop) << "everyone's";
}

TEST_F(FlowVerdictsTest, EmptyListWatchesWithFullWindows) {
  // No vendor configuration at all must act as an empty list: 501, dropped under the list of
  // SetUp, is now watched.
  host->changeConfiguration(std::nullopt);
  const auto verdict = provider->handleNewFlow(flowOf(501)).verdict;
  EXPECT_EQ(verdict.kind, Kind::filterData);
  EXPECT_TRUE(verdict.filterInbound);
  EXPECT_TRUE(verdict.filterOutbound);
  // A full window is 128 * 1024 = 131072 bytes, the same for the first peek and for each later
  // pass and peek.
  EXPECT_EQ(verdict.peekInboundBytes, 131072u);
  EXPECT_EQ(verdict.peekOutboundBytes, 131072u);
  const auto data = inbound(flowOf(501)).verdict;
  EXPECT_EQ(data.kind, DataVerdict::Kind::passAndPeek);
  EXPECT_EQ(data.passBytes, 131072u);
  EXPECT_EQ(data.peekBytes, 131072u);
}

TEST_F(FlowVerdictsTest, ExpiryIsComparedWithTheClockOfEachDecision) {
  // The end is exclusive: at exactly kStart + 3600 the block is over, and half a second earlier it
  // holds. Setting the clock back without a reload also shows that an expired entry stays in the
  // list and that no verdict is kept.
  clock->set(kStart + 3600);
  EXPECT_EQ(provider->handleNewFlow(flowOf(501)).verdict.kind, Kind::filterData);
  clock->set(kStart + 3599.5);
  EXPECT_EQ(provider->handleNewFlow(flowOf(501)).verdict.kind, Kind::drop);
}

TEST_F(FlowVerdictsTest, ExplainsWhatTheChainFound) {
  Explanation why;
  provider->handleNewFlow(flowOf(501, "fe80::2%en0"), &why);
  // The host is reported without its zone suffix. The pid stays empty because a local destination
  // is decided before the owner is looked up.
  EXPECT_EQ(why.host, "fe80::2");
  EXPECT_FALSE(why.pid);

  // Cleared so that nothing left from the local flow can satisfy the checks below.
  why = {};
  const auto decision = provider->handleNewFlow(flowOf(501), &why);
  EXPECT_EQ(decision.decidedBy, DecidedBy::blocked);
  EXPECT_EQ(why.host, "93.184.216.34");
  EXPECT_EQ(why.pid, 501);
  EXPECT_EQ(why.path, "/Applications/Editor.app/Contents/MacOS/Exec");
  EXPECT_EQ(why.bundlePath, "/Applications/Editor.app");
  EXPECT_EQ(why.bundleIdentifier, "com.example.editor");
  EXPECT_EQ(why.blockedUntil, wallTimeFromSeconds(kStart + 3600));
}

TEST_F(FlowVerdictsTest, DropsAreReportedToTheLog) {
  provider->handleNewFlow(flowOf(501));
  inbound(flowOf(501));
  // Two drops, one for a new flow and one for data, give a single line: the clock does not move,
  // so the second falls within the log interval of the first.
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Dropping flows of com.example.editor (blocked)"});
}

TEST_F(FlowVerdictsTest, WatchedPathAllocatesNothingOnceWarm) {
  // Built outside the counted part, since its token is a vector and would allocate.
  const auto flow = flowOf(506);
  provider->handleNewFlow(flow);  // warms the resolver and this thread's buffers
  // Counts a new flow and a data window together; a single allocation on either path fails the
  // test.
  std::size_t allocations = testing::countAllocations([&] {
    provider->handleNewFlow(flow);
    inbound(flow);
  });
  EXPECT_EQ(allocations, 0u);
}

// Two lists that a mixed read would betray: each app is blocked in exactly one of them, and
// its expiry tells the lists apart.
TEST_F(FlowVerdictsTest, ConcurrentDecisionsSeeOneWholeListAndThrottleDrops) {
  constexpr int kApps = 24;
  std::map<std::string, double> even;
  std::map<std::string, double> odd;
  for (int i = 0; i < kApps; ++i) {
    const std::string id = "com.example.app" + std::to_string(i);
    addApp(1000 + i, "/Applications/App" + std::to_string(i) + ".app", id);
    // Both lists name each app, with a future end in one and a past end in the other. For i = 3,
    // even gives kStart - 1003, which has expired, and odd gives kStart + 2003, which blocks.
    even[id] = i % 2 == 0 ? kStart + 1000 + i : kStart - 1000 - i;
    odd[id] = i % 2 == 1 ? kStart + 2000 + i : kStart - 2000 - i;
  }
  const auto listA = vendorBlocking(even);
  const auto listB = vendorBlocking(odd);
  std::atomic<bool> done{false};
  std::atomic<int> inconsistent{0};
  std::atomic<int> drops{0};
  host->changeConfiguration(listA);  // every decision below sees A or B, nothing older

  std::thread swapper([&] {
    // The first swap, n = 0, installs listB because listA is already in force; the swaps go on
    // until the deciders have finished.
    for (int n = 0; !done; ++n) host->changeConfiguration(n % 2 ? listA : listB);
  });
  std::vector<std::thread> deciders;
  for (int t = 0; t < 3; ++t) {
    deciders.emplace_back([&, t] {
      for (int n = 0; n < 1500; ++n) {
        // 5 and 24 share no factor, so 24 rounds take a thread through every app once; t shifts
        // the start. Thread 1 visits 1, 6, 11, 16, 21, 2 and so on.
        const int i = (n * 5 + t) % kApps;
        Explanation why;
        const auto flow = flowOf(1000 + i);
        const bool dropped = n % 2 ? provider->handleNewFlow(flow, &why).verdict.kind == Kind::drop
                                   : inbound(flow).verdict.kind == DataVerdict::Kind::drop;
        // The inbound helper gives no explanation, so even rounds ask again for one. The list may
        // have been swapped in between, so that answer is not compared with the verdict.
        if (n % 2 == 0) provider->handleInboundDataFromFlow(flow, 0, {}, &why);
        const std::string id = "com.example.app" + std::to_string(i);
        const double until = why.blockedUntil ? secondsSince1970(*why.blockedUntil) : 0;
        const bool fromOneList = until == even.at(id) || until == odd.at(id);
        // Only odd rounds count, where verdict and explanation come from one call. The end must be
        // one of this app's two, and a drop must go with an end after kStart. An expired entry has
        // to be reported too: a missing end reads as 0 and matches neither list.
        if (n % 2 && (!fromOneList || dropped != (until > kStart))) ++inconsistent;
        drops += dropped;
      }
    });
  }
  // The order matters: the deciders are joined first so that swapping lasts as long as they run,
  // and done is set before joining the swapper, whose loop would otherwise not end.
  for (auto& t : deciders) t.join();
  done = true;
  swapper.join();
  EXPECT_EQ(inconsistent, 0);
  // Guards against an empty success: with no drop at all, the log checks below would prove
  // nothing.
  EXPECT_GT(drops, 0);
  // The clock stands still: at most one drop line per app.
  std::map<std::string, int> linesPerApp;
  for (const auto& message : log.messages()) {
    // The line contains the identifier, so each distinct line stands for one app. A count of 2
    // would mean that threads dropping the same app together both got past the log interval.
    if (message.starts_with("Dropping flows of ")) ++linesPerApp[message];
  }
  for (const auto& [line, count] : linesPerApp) EXPECT_EQ(count, 1) << line;
  EXPECT_LE(linesPerApp.size(), static_cast<std::size_t>(kApps));
}

}  // namespace
}  // namespace tey

namespace tey {
namespace {

// Processes known by their application IDs (as on Linux), from a table.
class TableIdentifier final : public ProcessIdentifier {
 public:
  // Knows pid 42 alone and gives null for any other, which the provider must treat as a flow
  // without an owner.
  std::shared_ptr<const ProcessIdentity> identify(std::int32_t pid) const override {
    if (pid != 42) return nullptr;
    auto identity = std::make_shared<ProcessIdentity>();
    identity->pid = 42;
    identity->ids = {{"org.example.Browser", IdSource::desktopFile, 0},
                     {"exe:/usr/bin/browser", IdSource::executable, 0}};
    return identity;
  }
};

// Each drop of an identified process is told to the listener (the desktop agents' source),
// with the process and the block's end; allowed flows are not.
// Where the Info.plist gives nothing, the code signature's identifier names the application;
// wherever the Info.plist answers, it stands as before.
TEST_F(FlowVerdictsTest, CodeSignatureNamesWhatTheInfoPlistDoesNot) {
  // An iOS app on a Mac: no Contents/Info.plist at the outermost bundle, its own one inside.
  root.write("Applications/Puzzle.app/Wrapper/Puzzle.app/Info.plist",
             infoPlist("com.example.puzzle"));
  processes->setPath(601, "/Applications/Puzzle.app/Wrapper/Puzzle.app/Puzzle");
  // This identifier is the only thing that sets 601 apart from 604, which has the same path and no
  // signature: 601 is dropped and 604 allowed.
  processes->setSigningIdentifier(601, "com.example.puzzle");
  // In a folder the system keeps from the filter: its Info.plist cannot be read (here: not a
  // file), and one that is not a property list.
  std::filesystem::create_directories(root.path() /
                                      "Users/u/Downloads/Chat.app/Contents/Info.plist");
  processes->setPath(602, "/Users/u/Downloads/Chat.app/Contents/MacOS/Chat");
  processes->setSigningIdentifier(602, "com.example.chat");
  root.write("Applications/Broken.app/Contents/Info.plist", "not a property list");
  processes->setPath(603, "/Applications/Broken.app/Contents/MacOS/Broken");
  processes->setSigningIdentifier(603, "com.example.broken");
  // Unsigned, or signed with an identifier no application could have.
  processes->setPath(604, "/Applications/Puzzle.app/Wrapper/Puzzle.app/Puzzle");
  // Has the path of 603 but a signing identifier with a space in it. It is unusable, so the flow
  // must end up without an owner and not under that name.
  processes->setPath(605, "/Applications/Broken.app/Contents/MacOS/Broken");
  processes->setSigningIdentifier(605, "a b");
  // The Info.plist names it: its code's other identifier changes nothing.
  processes->setSigningIdentifier(501, "com.example.signed-otherwise");
  // The reverse of 501: the signature names a blocked app and the Info.plist one that is not. If
  // the signature won, 506 would be dropped.
  processes->setSigningIdentifier(506, "com.example.editor");
  // Named as ours by its signature alone, not signed by our team: watched, as any other.
  root.write("Applications/Fake.app/Contents/Info.plist", "<plist>");
  processes->setPath(606, "/Applications/Fake.app/Contents/MacOS/Fake");
  // The list below names this identifier, yet the expected step is notBlocked: the prefix without
  // our team's signature earns no exemption, and the listing does not get the flow dropped either.
  processes->setSigningIdentifier(606, "com.pelmo.tey.fake");
  processes->setSignedByOwnTeam(606, false);
  // An unreadable bundle in a system location stays exempt by its place.
  std::filesystem::create_directories(root.path() /
                                      "System/Library/CoreServices/Tool.app/Contents/Info.plist");
  processes->setPath(607, "/System/Library/CoreServices/Tool.app/Contents/MacOS/Tool");
  // The signature names a blocked app, so allowing 607 shows that its location is tested before
  // the block.
  processes->setSigningIdentifier(607, "com.example.puzzle");
  // Only the observation fires here, with no notification posted; that alone must make the
  // provider reload.
  host->setFilterConfiguration(vendorBlocking({{"com.example.editor", kStart + 3600},
                                               {"com.example.puzzle", kStart + 3600},
                                               {"com.example.chat", kStart + 3600},
                                               {"com.example.broken", kStart + 3600},
                                               {"com.pelmo.tey.fake", kStart + 3600}}));
  const struct {
    const char* name;
    std::int32_t pid;
    NewFlowVerdict verdict;
    DecidedBy step;
    DataVerdict data;
  } cases[] = {
      {"Wrapper bundle, signed", 601, NewFlowVerdict::drop(), DecidedBy::blocked,
       DataVerdict::drop()},
      {"unreadable Info.plist, signed", 602, NewFlowVerdict::drop(), DecidedBy::blocked,
       DataVerdict::drop()},
      {"malformed Info.plist, signed", 603, NewFlowVerdict::drop(), DecidedBy::blocked,
       DataVerdict::drop()},
      {"Wrapper bundle, unsigned", 604, NewFlowVerdict::allow(), DecidedBy::noOwner,
       DataVerdict::passAndPeek()},
      {"signed with no usable identifier", 605, NewFlowVerdict::allow(), DecidedBy::noOwner,
       DataVerdict::passAndPeek()},
      {"Info.plist names a blocked app", 501, NewFlowVerdict::drop(), DecidedBy::blocked,
       DataVerdict::drop()},
      {"Info.plist names an app not blocked", 506, NewFlowVerdict::filterData(),
       DecidedBy::notBlocked, DataVerdict::passAndPeek()},
      {"ours by signature alone, not our team's: watched", 606, NewFlowVerdict::filterData(),
       DecidedBy::notBlocked, DataVerdict::passAndPeek()},
      {"system location", 607, NewFlowVerdict::allow(), DecidedBy::systemLocation,
       DataVerdict::passAndPeek()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = provider->handleNewFlow(flowOf(c.pid));
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.decidedBy, c.step);
    // Data is asked after the new flow of the same process, so the count below also shows that the
    // second question needs no new look at the signature.
    EXPECT_EQ(inbound(flowOf(c.pid)).verdict, c.data);
  }
  // Asked once for each of the seven whose Info.plist gives nothing, never for the others.
  const int asked = processes->signatureCalls;
  // The seven are pids 601 to 607. 604 counts although it has no identifier to give, and 607
  // although its location decides.
  EXPECT_EQ(asked, 7);
  // Five more windows of a known process must leave the count at 7; asking each time would make it
  // 12.
  for (int i = 0; i < 5; ++i) outbound(flowOf(601));
  EXPECT_EQ(processes->signatureCalls, asked);
}

// The path comes from the token: a pid given to another process since the flow opened does
// not stand for the process that opened it.
TEST_F(FlowVerdictsTest, PathOfTheTokensOwnProcess) {
  processes->setPath(610, "/Applications/Other.app/Contents/MacOS/Exec");  // the pid's new owner
  processes->setTokenPath(610, "/Applications/Editor.app/Contents/MacOS/Exec");
  // Found by pid, the program would be com.example.other and the flow watched. Only the token's
  // path leads to the blocked editor, so a drop proves which one was used.
  EXPECT_EQ(provider->handleNewFlow(flowOf(610)).verdict, NewFlowVerdict::drop());
  EXPECT_EQ(inbound(flowOf(610)).verdict, DataVerdict::drop());
}

TEST_F(FlowVerdictsTest, DropsOfIdentifiedProcessesReachTheDropListener) {
  // A second provider on the fixture's host. Given an identifier, it knows owners by their
  // application IDs instead of by the bundle around their path.
  auto identified = FilterDataProvider::create(
      {host, processes, files, clock, std::make_shared<TableIdentifier>()});
  host->setFilterConfiguration(vendorBlocking({{"org.example.Browser", kStart + 600}}));
  identified->startFilterWithCompletionHandler([](std::optional<HostError>) {});
  std::vector<FilterDataProvider::DropNotice> heard;
  identified->setDropListener([&](const auto& drop) { heard.push_back(drop); });
  EXPECT_EQ(identified->handleNewFlow(flowOf(42)).verdict.kind, Kind::drop);
  // The table has no pid 43, so the flow is allowed and must add nothing to heard.
  EXPECT_EQ(identified->handleNewFlow(flowOf(43)).verdict.kind, Kind::allow);
  ASSERT_EQ(heard.size(), 1u);
  // The process has two IDs; the notice must carry the one that is blocked, not the executable's.
  EXPECT_EQ(heard[0].id, "org.example.Browser");
  EXPECT_EQ(heard[0].pid, 42);
  EXPECT_EQ(heard[0].until, wallTimeFromSeconds(kStart + 600));
  // A null listener ends the notices. The next flow of 42 is still on the list, so a listener left
  // in place would bring heard to 2.
  identified->setDropListener(nullptr);
  identified->handleNewFlow(flowOf(42));
  EXPECT_EQ(heard.size(), 1u);
  // Ends this provider's registrations with the host it shares with the fixture's provider.
  identified->stopFilterWithReason(StopReason::userInitiated, [] {});
}

}  // namespace
}  // namespace tey
