#include "blocklist/held_blocks.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

using std::chrono::seconds;

constexpr double kT0 = 1'800'000'000;  // the wall clock when the block is taken
const RealTime kR0 = seconds(5000);    // the real clock then

struct Step {
  const char* what;
  double wallLater;  // the wall clock, relative to kT0, when judged
  double realLater;  // the real time passed by then
  double heldEnd;    // the end to judge by, relative to kT0
};

// A block of 120 s, taken at kT0: what it is held to after the clocks moved so.
TEST(HeldBlocks, AForwardStepEndsNothingEarly) {
  const Step steps[] = {
      {"no step: the listed end", 60, 60, 120},
      {"an hour forward after 30 s: 90 s more from the stepped clock", 3630, 30, 3720},
      {"an hour forward after 119 s: 1 s more", 3719, 119, 3720},
      {"a step within the clocks' drift changes nothing", 60.5, 60, 120},
      {"a step back: the listed end, which now lies further away", -3540, 60, 120},
      {"once its real time has run: the listed end, passed", 3720, 120, 120},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    HeldBlocks held;
    const ExpiryMap listed{{"org.example.Reader", kT0 + 120}};
    held.hold(listed, wallTimeFromSeconds(kT0), kR0);
    const auto ends = held.hold(
        listed, wallTimeFromSeconds(kT0 + step.wallLater),
        kR0 + std::chrono::duration_cast<RealTime>(std::chrono::duration<double>(step.realLater)));
    EXPECT_NEAR(ends.at("org.example.Reader") - kT0, step.heldEnd, 1e-6);
  }
}

TEST(HeldBlocks, AChangedEndIsTakenAfreshAndAnEndedOneIsForgotten) {
  HeldBlocks held;
  held.hold({{"a", kT0 + 120}, {"b", kT0 + 60}}, wallTimeFromSeconds(kT0), kR0);
  // An hour forward, then a's block lengthened from the stepped clock: its new end stands.
  const auto ends =
      held.hold({{"a", kT0 + 3600 + 600}}, wallTimeFromSeconds(kT0 + 3600), kR0 + seconds(10));
  EXPECT_DOUBLE_EQ(ends.at("a"), kT0 + 3600 + 600);
  EXPECT_EQ(ends.count("b"), 0u);
  EXPECT_EQ(held.taken().count("b"), 0u);
  EXPECT_FALSE(held.heldPast("a", wallTimeFromSeconds(kT0 + 3600), kR0 + seconds(10)));
}

TEST(HeldBlocks, HeldPastSaysHowMuchTheStepAdded) {
  HeldBlocks held;
  held.hold({{"a", kT0 + 120}}, wallTimeFromSeconds(kT0), kR0);
  const auto past = held.heldPast("a", wallTimeFromSeconds(kT0 + 3630), kR0 + seconds(30));
  ASSERT_TRUE(past);
  EXPECT_NEAR(*past, 3600, 1e-6);
}

// Across a restart the state keeps the real time each block has run: within one boot the real
// clock goes on; after a reboot what had run by the last save counts.
TEST(HeldBlocks, ItsStateCarriesOverARestartAndAReboot) {
  HeldBlocks before;
  const ExpiryMap listed{{"a", kT0 + 120}};
  before.hold(listed, wallTimeFromSeconds(kT0), kR0);
  const std::string saved = before.save(kR0 + seconds(30), "boot-1");

  struct Case {
    const char* what;
    const char* boot;
    RealTime realNow;
    double heldEnd;  // relative to kT0, with the wall clock an hour forward at kT0 + 3640
  };
  const Case cases[] = {
      {"restart in the same boot, 40 s after taking", "boot-1", kR0 + seconds(40), 3720},
      // 30 s had run by the save; the real clock restarted near zero.
      {"after a reboot", "boot-2", seconds(12), 3730},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto after = HeldBlocks::load(saved, c.realNow, c.boot);
    const auto ends = after.hold(listed, wallTimeFromSeconds(kT0 + 3640), c.realNow);
    EXPECT_NEAR(ends.at("a") - kT0, c.heldEnd, 1e-6);
  }
}

// A long state is written and read a block at a time; all of it comes back, and a state cut
// short (a write the machine did not finish) gives nothing rather than a part.
TEST(HeldBlocks, ALongStateComesBackWholeOrNotAtAll) {
  HeldBlocks before;
  ExpiryMap listed;
  for (int i = 0; i < 1000; ++i) listed.emplace("app" + std::to_string(i), kT0 + 60 + i);
  listed.emplace(heldKey(1000u, "app\"quoted\""), kT0 + 90);
  before.hold(listed, wallTimeFromSeconds(kT0), kR0);
  const std::string saved = before.save(kR0 + seconds(5), "boot-1");
  const auto after = HeldBlocks::load(saved, kR0 + seconds(6), "boot-1");
  ASSERT_EQ(after.taken().size(), listed.size());
  for (const auto& [id, taken] : before.taken()) {
    const auto found = after.taken().find(id);
    ASSERT_NE(found, after.taken().end()) << id;
    EXPECT_EQ(found->second.end, taken.end);
    EXPECT_EQ(found->second.left, taken.left);
    EXPECT_EQ(found->second.takenAt, taken.takenAt);
  }
  EXPECT_TRUE(HeldBlocks::load(saved.substr(0, saved.size() / 2), kR0, "boot-1").taken().empty());
}

// The locks of the blocks it holds are kept with them across a restart, so that a stand-in for a
// lost list keeps them; a lock of a block it does not hold is nothing, a lock removed goes, and
// a state written before locks were kept (or with an unusable one) still reads, unlocked.
TEST(HeldBlocks, LocksAreKeptWithTheirBlocks) {
  HeldBlocks before;
  const std::string own = heldKey(1000u, "b");
  before.hold({{"a", kT0 + 600}, {own, kT0 + 600}, {"c", kT0 + 600}}, wallTimeFromSeconds(kT0),
              kR0);
  const auto changes = before.changes();
  before.lock({{"a", kT0 + 300}, {own, kT0 + 600}, {"not-held", kT0 + 600}});
  EXPECT_GT(before.changes(), changes) << "a new lock is worth saving";
  const auto again = before.changes();
  before.lock({{"a", kT0 + 300}, {own, kT0 + 600}});
  EXPECT_EQ(before.changes(), again);
  const auto after = HeldBlocks::load(before.save(kR0 + seconds(5), "boot-1"), kR0, "boot-1");
  EXPECT_EQ(after.taken().at("a").lockedUntil, kT0 + 300);
  EXPECT_EQ(after.taken().at(own).lockedUntil, kT0 + 600);
  EXPECT_EQ(after.taken().at("c").lockedUntil, 0);
  EXPECT_EQ(after.taken().count("not-held"), 0u);
  before.lock({});
  EXPECT_EQ(before.taken().at("a").lockedUntil, 0) << "a lock removed from the list stayed";

  struct Case {
    const char* what;
    const char* text;
  };
  const Case older[] = {
      {"no lock", R"({"boot":"b","blocks":[{"id":"a","end":9,"left":5,"takenAt":1,"ran":0}]})"},
      {"an unusable lock",
       R"({"boot":"b","blocks":[{"id":"a","end":9,"left":5,"takenAt":1,"ran":0,"locked":"x"}]})"},
  };
  for (const auto& c : older) {
    SCOPED_TRACE(c.what);
    const auto read = HeldBlocks::parse(c.text, kR0, "b");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->taken().count("a"), 1u);
    EXPECT_EQ(read->taken().at("a").lockedUntil, 0);
  }
}

TEST(HeldBlocks, UnusableStateIsEmpty) {
  for (const char* text :
       {"", "not json", "[]", R"({"blocks": 3})", R"({"boot":"b","blocks":[{"id":"a","end":"x"}]})",
        R"({"boot":"b","blocks":[{"id":"a","end":1,"left":-5,"takenAt":1,"ran":0}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(HeldBlocks::load(text, kR0, "b").taken().empty());
  }
  // Text that is no state at all is told apart from a state without a usable block.
  for (const char* damaged : {"", "not json", "[]", R"({"blocks": 3})", R"({"boot":"b","bl)"}) {
    EXPECT_FALSE(HeldBlocks::parse(damaged, kR0, "b")) << damaged;
  }
  EXPECT_TRUE(HeldBlocks::parse(R"({"boot":"b","blocks":[{"id":"a","end":"x"}]})", kR0, "b"));
}

}  // namespace
}  // namespace tey
