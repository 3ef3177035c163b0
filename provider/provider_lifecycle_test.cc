/*
 * Exercises the provider from start to stop against an in-memory host, checking what it logs, how
 * often it reads the configuration and which observers stay registered. The fixture builds the
 * provider but does not start it, so a test can set the host's configuration or failures first. A
 * change reaches a started provider twice, through an observation and a notification, so several
 * checks compare read counts and log lines around a single change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "provider/testing/provider_fixture.h"

namespace tey {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kStart;
using testing::vendorBlocking;
using testing::withUserBlocks;

// Records what the log held when the settings were handed over, and counts reloads.
class RecordingHost final : public SimulatedFilterHost {
 public:
  explicit RecordingHost(testing::LogCapture& log) : log_(log) {}
  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override {
    // Taken before the base call, since that may run the completion at once and anything logged
    // from there would blur the order under test.
    linesAtSettings = log_.messages();
    SimulatedFilterHost::applySettings(settings, std::move(completion));
  }
  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override {
    ++reads;
    return SimulatedFilterHost::filterConfiguration();
  }
  std::vector<std::string> linesAtSettings;
  // Mutable because the counted getter is const, atomic because reloads may run on several threads
  // at once.
  mutable std::atomic<int> reads{0};

 private:
  testing::LogCapture& log_;
};

class ProviderLifecycleTest : public ::testing::Test {
 protected:
  ProviderLifecycleTest() {
    // The default member initialisers have run by now, so the host, the clock and the rest exist
    // although they are declared further down.
    provider = FilterDataProvider::create({host, processes, files, clock, nullptr});
  }
  void start() {
    provider->startFilterWithCompletionHandler([this](std::optional<HostError> error) {
      ++starts;
      startErrors += error.has_value();
    });
  }

  // Declared before host, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  testing::LogCapture log;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(log);
  std::shared_ptr<SimulatedProcessTable> processes = std::make_shared<SimulatedProcessTable>();
  std::shared_ptr<testing::DiskInfoPlistReader> files =
      std::make_shared<testing::DiskInfoPlistReader>();
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>(kStart);
  std::shared_ptr<FilterDataProvider> provider;
  int starts = 0;
  int startErrors = 0;
};

TEST_F(ProviderLifecycleTest, StartWithEmptyListLogsNothingAndInstallsTheRule) {
  host->setFilterConfiguration(PlistDictionary{});
  start();
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(startErrors, 0);
  FilterRule rule;
  rule.action = FilterAction::filterData;
  EXPECT_EQ(host->appliedSettings(), (FilterSettings{{rule}, FilterAction::allow}));
  // Pins the defaults that the comparison above relied on; without it a changed default would pass
  // unnoticed on both sides.
  EXPECT_EQ(rule.networkRule, (NetworkRule{std::nullopt, 0, std::nullopt, 0, 0, 0}));
  EXPECT_EQ(host->observationCount(), 1u);
  EXPECT_EQ(host->notificationObserverCount(), 1u);
}

// The ends 1 and 2 lie long before kStart, yet the count is 3: expired entries stay in the list
// and are counted.
TEST_F(ProviderLifecycleTest, StartLogsTheCountBeforeHandingOverSettings) {
  host->setFilterConfiguration(
      vendorBlocking({{"com.a", 1}, {"com.b", kStart + 60}, {"com.c", 2}}));
  start();
  EXPECT_THAT(host->linesAtSettings, ElementsAre("Blocked set now has 3 app(s)"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::defaultLevel);
  EXPECT_EQ(lines[0].subsystem, "com.pelmo.tey.filter");
  EXPECT_EQ(lines[0].category, "filter");
  EXPECT_EQ(provider->blockList().size(), 3u);
}

TEST_F(ProviderLifecycleTest, FollowsConfigurationChanges) {
  start();
  const int readsAtStart = host->reads;
  struct Step {
    const char* name;
    std::optional<PlistDictionary> vendor;
    std::vector<std::string> lines;
  };
  // Each step starts from the list the previous one left, so their order matters: the swapped
  // entries of the second step give no line because the first put the same two in place, and the
  // absent configuration at the end is silent because the list is already empty.
  const Step steps[] = {
      {"two entries",
       vendorBlocking({{"com.a", kStart + 10}, {"com.b", kStart + 20}}),
       {"Blocked set now has 2 app(s)"}},
      {"same list again", vendorBlocking({{"com.b", kStart + 20}, {"com.a", kStart + 10}}), {}},
      {"one expiry moved",
       vendorBlocking({{"com.a", kStart + 11}, {"com.b", kStart + 20}}),
       {"Blocked set now has 2 app(s)"}},
      {"a user's own block beside them, and a section that names no user",
       withUserBlocks(vendorBlocking({{"com.a", kStart + 11}, {"com.b", kStart + 20}}),
                      {{"1000", {{"com.c", kStart + 30}}}, {"alice", {{"com.c", kStart + 30}}}}),
       {"Blocked set now has 3 app(s)",
        "blockedForUsers: skipped \"alice\", which name no user's own blocks"}},
      {"every entry removed", PlistDictionary{}, {"Blocked set now has 0 app(s)"}},
      {"absent after empty", std::nullopt, {}},
  };
  int expectedReads = readsAtStart;
  for (const auto& step : steps) {
    log.clear();
    host->changeConfiguration(step.vendor);  // fires the observation and the notification
    // Both announcements cause a read, but the second finds the list unchanged, so a step's lines
    // appear once.
    expectedReads += 2;
    EXPECT_EQ(host->reads, expectedReads) << step.name;
    EXPECT_EQ(log.messages(), step.lines) << step.name;
  }
}

TEST_F(ProviderLifecycleTest, FailedSettingsAreLoggedAndStartStillSucceedsAfterThem) {
  host->setSettingsError(HostError{"The operation couldn't be completed. (denied)"});
  // Must be set before start(), or the completion could run inside it and the zero checked below
  // would not be seen.
  host->holdSettingsCompletions(true);
  start();
  EXPECT_EQ(starts, 0) << "completion must wait for the settings call";
  host->completePendingSettings();
  // The settings error is logged but not passed on: starts rises to 1 while startErrors stays 0.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(startErrors, 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].message,
            "Could not apply filter settings: The operation couldn't be completed. (denied)");
  // The list and both observers stay in place.
  host->changeConfiguration(vendorBlocking({{"com.a", kStart + 10}}));
  EXPECT_EQ(provider->blockList().size(), 1u);
}

TEST_F(ProviderLifecycleTest, StopEndsBothObserversAndCompletesOnce) {
  host->setFilterConfiguration(vendorBlocking({{"com.a", kStart + 10}}));
  start();
  int stops = 0;
  provider->stopFilterWithReason(StopReason::userInitiated, [&] { ++stops; });
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(host->observationCount(), 0u);
  EXPECT_EQ(host->notificationObserverCount(), 0u);
  log.clear();
  // Counted after stop, so that any further read reveals a handler still connected.
  const int reads = host->reads;
  host->changeConfiguration(PlistDictionary{});
  EXPECT_EQ(host->reads, reads);
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_EQ(provider->blockList().size(), 1u) << "stop keeps the last list";
}

TEST_F(ProviderLifecycleTest, StopWithoutStartOnlyCompletes) {
  int stops = 0;
  provider->stopFilterWithReason(StopReason::none, [&] { ++stops; });
  EXPECT_EQ(stops, 1);
}

TEST_F(ProviderLifecycleTest, HandlersOutlivingTheProviderDoNothing) {
  start();
  // Drops the fixture's reference. The notification handler stays registered with the host, and
  // the change below must make it neither read nor log.
  provider.reset();
  EXPECT_EQ(host->observationCount(), 0u) << "releasing the handle ends the observation";
  EXPECT_EQ(host->notificationObserverCount(), 1u) << "only stop removes the registration";
  const int reads = host->reads;
  host->changeConfiguration(vendorBlocking({{"com.a", kStart + 10}}));
  EXPECT_EQ(host->reads, reads);
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(ProviderLifecycleTest, ConcurrentReloadsWriteOneLinePerChange) {
  // Stopped, so that only the racing reloads below see each new configuration.
  start();
  provider->stopFilterWithReason(StopReason::none, [] {});
  for (int round = 0; round < 20; ++round) {
    log.clear();
    // The end moves by a second each round, so every round is exactly one change: six reloads
    // race, one reports it and five find the list already current.
    host->setFilterConfiguration(vendorBlocking({{"com.a", kStart + round}}));
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { provider->reloadBlockList(); });
    for (auto& t : threads) t.join();
    EXPECT_THAT(log.messages(), ElementsAre("Blocked set now has 1 app(s)")) << round;
  }
}

// A host that read the block list hands it over with the configuration: the provider takes it
// as it is; and one configuration, however often it is announced, is read once.
TEST_F(ProviderLifecycleTest, TakesTheListHandedOverAndReadsAConfigurationOnce) {
  start();
  log.clear();
  const auto vendor = vendorBlocking({{"com.a", kStart + 60}, {"com.b", kStart + 60}});
  const auto list = FilterBlockList::fromVendorConfiguration(vendor);
  host->changeConfiguration(FilterConfiguration{vendor, list});
  EXPECT_EQ(provider->blockList().expiry(), list.expiry()) << "the list handed over, not a copy";
  // The change is announced by both routes but is the same configuration, so it is told once.
  EXPECT_THAT(log.messages(), ElementsAre("Blocked set now has 2 app(s)"));
  // Announced again: the same configuration, nothing read or said.
  host->postConfigurationChange();
  EXPECT_EQ(provider->blockList().expiry(), list.expiry());
  // A host that hands over none: read from the configuration.
  host->changeConfiguration(vendorBlocking({{"com.c", kStart + 60}}));
  EXPECT_EQ(provider->blockList().size(), 1u);
  EXPECT_THAT(log.messages(),
              ElementsAre("Blocked set now has 2 app(s)", "Blocked set now has 1 app(s)"));
}

}  // namespace
}  // namespace tey
