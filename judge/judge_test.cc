#include "judge/judge.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "judge/testing/log_capture.h"
#include "ownership/simulated_process_table.h"
#include "ownership/testing/disk_info_plist_reader.h"

namespace tey {
namespace {

constexpr double kStart = 1'800'000'000.0;

std::shared_ptr<const FilterBlockList> listOf(ExpiryMap everyone, UserExpiryMap users = {}) {
  return std::make_shared<const FilterBlockList>(std::move(everyone), false, std::move(users));
}

// A judge on the bundle chain (as on the Mac and in replays), over real Info.plist files below a
// temporary root: pid 501 runs the blocked Editor, 502 the Viewer nobody blocks.
class JudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addApp(501, "/Applications/Editor.app", "com.example.editor");
    addApp(502, "/Applications/Viewer.app", "com.example.viewer");
    judge.replaceBlockList(listOf({{"com.example.editor", kStart + 3600}}));
    log.clear();
  }

  void addApp(std::int32_t pid, const std::string& bundlePath, const std::string& identifier) {
    root.write(bundlePath.substr(1) + "/Contents/Info.plist", testing::infoPlist(identifier));
    processes->setPath(pid, bundlePath + "/Contents/MacOS/Exec");
  }

  static FlowOwner byToken(std::int32_t pid) { return {.auditToken = auditTokenForPid(pid)}; }
  static Destination publicHost() {
    return Destination::ipv4(std::array<std::uint8_t, 4>{93, 184, 216, 34}, 443);
  }

  testing::TempDir root;
  testing::LogCapture log;
  std::shared_ptr<SimulatedProcessTable> processes = std::make_shared<SimulatedProcessTable>();
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(kStart);
  Judge judge{{processes, std::make_shared<testing::DiskInfoPlistReader>(root.path().string()),
               clock, nullptr}};
};

// The address's bytes and its text give one answer, and a local one is allowed before any
// owner is looked for, blocked owner or not.
TEST_F(JudgeTest, ADestinationIsLocalByItsBytesAsByItsText) {
  using B = std::vector<std::uint8_t>;
  const B v6loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const B v6any(16, 0);
  const B linkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 1};
  const B uniqueLocal = {0xfd, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const B documentation = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const B mappedPrivate = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9};
  const B mappedPublic = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8};
  const B compatible = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
  const B linkLocalWide = {0xfe, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    const char* text;  // the address as inet_ntop writes it
    AddressFamily family;
    B bytes;
    bool local;
  } cases[] = {
      {"127.0.0.1", AddressFamily::ipv4, {127, 0, 0, 1}, true},
      {"10.20.30.40", AddressFamily::ipv4, {10, 20, 30, 40}, true},
      {"169.254.1.1", AddressFamily::ipv4, {169, 254, 1, 1}, true},
      {"172.16.0.1", AddressFamily::ipv4, {172, 16, 0, 1}, true},
      {"172.32.0.1", AddressFamily::ipv4, {172, 32, 0, 1}, false},
      {"192.168.0.1", AddressFamily::ipv4, {192, 168, 0, 1}, true},
      {"93.184.216.34", AddressFamily::ipv4, {93, 184, 216, 34}, false},
      {"0.0.0.0", AddressFamily::ipv4, {0, 0, 0, 0}, false},
      {"::1", AddressFamily::ipv6, v6loopback, true},
      {"::", AddressFamily::ipv6, v6any, true},
      {"fe80::1234:0:0:1", AddressFamily::ipv6, linkLocal, true},
      {"fe90::1", AddressFamily::ipv6, linkLocalWide, false},
      {"fd12:3456::1", AddressFamily::ipv6, uniqueLocal, true},
      {"2001:db8::1", AddressFamily::ipv6, documentation, false},
      {"::ffff:192.168.1.9", AddressFamily::ipv6, mappedPrivate, true},
      {"::ffff:8.8.8.8", AddressFamily::ipv6, mappedPublic, false},
      {"::10.0.0.1", AddressFamily::ipv6, compatible, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Destination byBytes;
    byBytes.family = c.family;
    std::copy(c.bytes.begin(), c.bytes.end(), byBytes.address.begin());
    const Destination byText = Destination::named(c.text, 443);
    EXPECT_EQ(isLocalDestination(byBytes), c.local);
    EXPECT_EQ(isLocalDestination(byText), c.local);
    processes->tokenCalls = 0;
    processes->pathCalls = 0;
    for (const Destination& destination : {byBytes, byText}) {
      const Judgement judgement = judge.newFlow(byToken(501), destination);
      EXPECT_EQ(judgement.verdict, c.local ? Verdict::allow : Verdict::drop);
      EXPECT_EQ(judgement.decidedBy, c.local ? DecidedBy::localDestination : DecidedBy::blocked);
    }
    EXPECT_EQ(processes->tokenCalls == 0, c.local);
    EXPECT_EQ(processes->pathCalls == 0, c.local);
  }
  // The bytes stand where both are given; the text where no address is.
  Destination both = Destination::named("localhost");
  both.family = AddressFamily::ipv4;
  std::copy_n(std::array<std::uint8_t, 4>{93, 184, 216, 34}.begin(), 4, both.address.begin());
  EXPECT_FALSE(isLocalDestination(both));
  EXPECT_TRUE(isLocalDestination(Destination::named("localhost")));
  EXPECT_FALSE(isLocalDestination(Destination{}));
}

// What the Linux live filter has to keep a verdict in the kernel: a drop says when its block
// ends and whose it is, in the one answer; nothing else carries an end.
TEST_F(JudgeTest, ADropCarriesTheEndOfItsBlock) {
  processes->setUser(501, 1000);
  judge.replaceBlockList(listOf({{"com.example.editor", kStart + 3600}},
                                {{1000, {{"com.example.editor", kStart + 7200}}}}));
  const Judgement own = judge.newFlow(byToken(501), publicHost());
  EXPECT_EQ(own, (Judgement{Verdict::drop, DecidedBy::blocked, wallTimeFromSeconds(kStart + 7200),
                            1000u}));
  // A user the caller names stands before the token's: user 1001 has no block of their own.
  FlowOwner named = byToken(501);
  named.euid = 1001;
  EXPECT_EQ(judge.dataWindow(named), (Judgement{Verdict::drop, DecidedBy::blocked,
                                                wallTimeFromSeconds(kStart + 3600), std::nullopt}));
  EXPECT_EQ(judge.newFlow(byToken(502), publicHost()),
            (Judgement{Verdict::watch, DecidedBy::notBlocked, std::nullopt, std::nullopt}));
  EXPECT_EQ(judge.dataWindow(byToken(502)).verdict, Verdict::watch);
  EXPECT_EQ(judge.dataWindow(std::nullopt),
            (Judgement{Verdict::watch, DecidedBy::noOwner, std::nullopt, std::nullopt}));
  EXPECT_EQ(judge.newFlow(std::nullopt, publicHost()).verdict, Verdict::allow);
}

// A quiet judgement (a process judged before it connects) logs nothing and tells nobody; one
// at a given moment does not read the clock's.
TEST_F(JudgeTest, QuietJudgementsAndGivenMoments) {
  int told = 0;
  judge.setDropListener([&](const DropNotice&) { ++told; });
  Explanation why;
  const Judgement quiet = judge.newFlow(byToken(501), Destination{}, {.why = &why, .quiet = true});
  EXPECT_EQ(quiet.verdict, Verdict::drop);
  EXPECT_EQ(quiet.blockedUntil, wallTimeFromSeconds(kStart + 3600));
  EXPECT_EQ(why.bundleIdentifier, "com.example.editor");
  EXPECT_EQ(why.pid, 501);
  EXPECT_FALSE(why.host);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(judge.newFlow(byToken(501), publicHost()).verdict, Verdict::drop);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Dropping flows of com.example.editor (blocked)"}));
  // No listener is told on the bundle chain: only identified processes are shown to a person.
  EXPECT_EQ(told, 0);

  const WallTime after = wallTimeFromSeconds(kStart + 3600);
  EXPECT_EQ(judge.newFlow(byToken(501), publicHost(), {.at = after}).verdict, Verdict::watch);
  EXPECT_EQ(judge.dataWindow(byToken(501), {.at = after}).verdict, Verdict::watch);
  EXPECT_EQ(judge.dataWindow(byToken(501)).verdict, Verdict::drop);
}

// An owner known by its pid alone (no audit token on the platform) walks the same chain, by
// pid; its code signature cannot be asked.
TEST_F(JudgeTest, AnOwnerWithoutATokenIsFoundByItsPid) {
  processes->setTokenPath(501, "/Applications/Viewer.app/Contents/MacOS/Exec");
  EXPECT_EQ(judge.newFlow(FlowOwner{.pid = 501}, publicHost()).verdict, Verdict::drop);
  EXPECT_EQ(judge.newFlow(byToken(501), publicHost()).verdict, Verdict::watch);
  EXPECT_EQ(processes->tokenCalls, 1);  // the token's pid, asked once
  processes->setPath(503, "/Applications/Unnamed.app/Contents/MacOS/Exec");
  processes->setSigningIdentifier(503, "com.example.editor");
  EXPECT_EQ(judge.newFlow(FlowOwner{.pid = 503}, publicHost()).decidedBy, DecidedBy::noOwner);
  EXPECT_EQ(processes->signatureCalls, 0);
  EXPECT_EQ(judge.newFlow(byToken(503), publicHost()).verdict, Verdict::drop);
  for (const std::int32_t pid : {0, -1}) {
    Explanation why;
    EXPECT_EQ(judge.newFlow(FlowOwner{.pid = pid}, publicHost(), {.why = &why}).decidedBy,
              DecidedBy::noOwner);
    EXPECT_EQ(why.pid, pid);
  }
}

TEST_F(JudgeTest, ReplacingTheListSaysWhetherItChanged) {
  const auto same = listOf({{"com.example.editor", kStart + 3600}});
  EXPECT_FALSE(judge.replaceBlockList(same));
  EXPECT_EQ(judge.blockList(), same);  // stored all the same
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(judge.replaceBlockList(
      listOf({{"com.example.editor", kStart + 3600}, {"com.example.viewer", kStart + 60}})));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Blocked set now has 2 app(s)"}));
  EXPECT_EQ(judge.newFlow(byToken(502), publicHost()).verdict, Verdict::drop);
  EXPECT_TRUE(judge.replaceBlockList(listOf({})));
  EXPECT_EQ(judge.newFlow(byToken(501), publicHost()).verdict, Verdict::watch);
}

// Each judgement sees one whole list, the one before a concurrent swap or the one after: the
// end of a drop is everyone's end and the user's own from one list, never one of each.
TEST_F(JudgeTest, JudgementsBesideSwapsSeeOneWholeList) {
  processes->setUser(501, 1000);
  const auto a = listOf({{"com.example.editor", kStart + 100}},
                        {{1000, {{"com.example.editor", kStart + 300}}}});
  const auto b = listOf({{"com.example.editor", kStart + 200}},
                        {{1000, {{"com.example.editor", kStart + 50}}}});
  judge.replaceBlockList(a);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; i < 2000; ++i) judge.replaceBlockList(i % 2 ? a : b);
    done = true;
  });
  std::vector<std::thread> judging;
  std::atomic<int> mixed{0};
  for (int t = 0; t < 3; ++t) {
    judging.emplace_back([&] {
      do {
        const auto end = judge.dataWindow(byToken(501), {.quiet = true}).blockedUntil;
        if (end != wallTimeFromSeconds(kStart + 300) && end != wallTimeFromSeconds(kStart + 200))
          ++mixed;
      } while (!done);
    });
  }
  swapper.join();
  for (auto& thread : judging) thread.join();
  EXPECT_EQ(mixed, 0);
}

// Processes known by their application IDs (as on Linux), from a table.
class TableIdentifier final : public ProcessIdentifier {
 public:
  std::shared_ptr<const ProcessIdentity> identify(std::int32_t pid) const override {
    auto identity = std::make_shared<ProcessIdentity>();
    identity->pid = pid;
    identity->uid = 1000;
    if (pid == 42) {
      identity->ids = {{"org.example.Browser", IdSource::desktopFile},
                       {"exe:/usr/bin/browser", IdSource::executable}};
    } else if (pid == 43) {
      identity->systemService = true;
      identity->ids = {{"exe:/usr/sbin/daemon", IdSource::executable}};
    } else {
      return nullptr;
    }
    return identity;
  }
};

TEST(JudgeByIdentity, ADropCarriesItsEndAndIsToldUnlessQuiet) {
  testing::LogCapture log;
  Judge judge({std::make_shared<SimulatedProcessTable>(), nullptr,
               std::make_shared<ManualTimeSource>(kStart), std::make_shared<TableIdentifier>()});
  judge.replaceBlockList(listOf({{"org.example.Browser", kStart + 600}},
                                {{1000, {{"exe:/usr/bin/browser", kStart + 900}}}}));
  std::vector<DropNotice> heard;
  judge.setDropListener([&](const DropNotice& drop) { heard.push_back(drop); });
  const Destination away = Destination::named("example.org");
  // Blocked by its desktop ID first, everyone's block: that one's end.
  EXPECT_EQ(judge.newFlow(FlowOwner{.pid = 42}, away),
            (Judgement{Verdict::drop, DecidedBy::blocked, wallTimeFromSeconds(kStart + 600),
                       std::nullopt}));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].pid, 42);
  EXPECT_EQ(heard[0].until, wallTimeFromSeconds(kStart + 600));
  EXPECT_EQ(judge.dataWindow(FlowOwner{.pid = 42}, {.quiet = true}).verdict, Verdict::drop);
  EXPECT_EQ(heard.size(), 1u);
  // Past everyone's block, the user's own on the executable still holds.
  EXPECT_EQ(
      judge.dataWindow(FlowOwner{.pid = 42}, {.at = wallTimeFromSeconds(kStart + 700)}),
      (Judgement{Verdict::drop, DecidedBy::blocked, wallTimeFromSeconds(kStart + 900), 1000u}));
  EXPECT_EQ(judge.newFlow(FlowOwner{.pid = 43}, away),
            (Judgement{Verdict::allow, DecidedBy::systemService, std::nullopt, std::nullopt}));
  EXPECT_EQ(judge.dataWindow(FlowOwner{.pid = 43}).verdict, Verdict::watch);
  EXPECT_EQ(judge.newFlow(FlowOwner{.pid = 44}, away).decidedBy, DecidedBy::noOwner);
}

}  // namespace
}  // namespace tey
