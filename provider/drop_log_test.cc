/*
 * Checks how often drops are logged: one line per app, then silence until 30 seconds after that
 * line. Each test moves a settable clock, sends a flow of a blocked app and sees whether the log
 * grew. The flow must be dropped every time, whether or not a line appears.
 */
#include <gtest/gtest.h>

#include "provider/testing/provider_fixture.h"

namespace tey {
namespace {

using testing::kStart;
using testing::vendorBlocking;

class DropLogTest : public testing::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    addApp(501, "/Applications/Editor.app", "com.example.editor");
    addApp(502, "/Applications/Browser.app", "com.example.browser");
    // Both blocks end at kStart + 1e6, well past the latest time used here, kStart + 20130, so no
    // block expires during a test.
    host->setFilterConfiguration(vendorBlocking(
        {{"com.example.editor", kStart + 1e6}, {"com.example.browser", kStart + 1e6}}));
    start();
    log.clear();
  }

  // Drops a flow of pid at kStart + seconds; answers whether a line was written.
  bool dropAt(double seconds, std::int32_t pid = 501) {
    clock->set(kStart + seconds);
    const auto before = log.lines().size();
    EXPECT_EQ(provider->handleNewFlow(flowOf(pid)).verdict.kind, NewFlowVerdict::Kind::drop);
    return log.lines().size() > before;
  }
};

TEST_F(DropLogTest, AtMostOneLineIn30SecondsPerApp) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, bool>> drops;  // time, line expected
  };
  const Case cases[] = {
      {"threshold", {{0, true}, {10, false}, {29.9, false}, {30.0, true}}},
      {"suppressed drops do not move the time",
       {{0, true}, {20, false}, {40, true}, {60, false}, {80, true}, {100, false}}},
      {"clock set back", {{100, true}, {50, false}, {129.9, false}, {130, true}}},
  };
  double offset = 0;
  for (const auto& c : cases) {
    for (const auto& [at, line] : c.drops) {
      EXPECT_EQ(dropAt(offset + at), line) << c.name << " at " << at;
    }
    // The provider keeps its log times between cases; the shift makes each case's first drop due
    // again.
    offset += 10000;
  }
}

TEST_F(DropLogTest, AppsAreThrottledIndependently) {
  EXPECT_TRUE(dropAt(0, 501));
  EXPECT_TRUE(dropAt(0, 502));
  EXPECT_FALSE(dropAt(1, 501));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Dropping flows of com.example.editor (blocked)",
                                      "Dropping flows of com.example.browser (blocked)"}));
}

TEST_F(DropLogTest, DisabledChannelStillStoresTheTime) {
  log.setEnabled(LogLevel::defaultLevel, false);
  EXPECT_FALSE(dropAt(0));
  log.setEnabled(LogLevel::defaultLevel, true);
  EXPECT_FALSE(dropAt(20));
  EXPECT_TRUE(dropAt(30));
}

}  // namespace
}  // namespace tey
