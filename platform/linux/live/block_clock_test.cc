#include "platform/linux/live/block_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "judge/testing/log_capture.h"
#include "platform/linux/config_file.h"
#include "platform/linux/live/kernel/kernel_sockets.h"

namespace tey {
namespace {

using ::testing::HasSubstr;

PlistDictionary blocking(const std::string& id) {
  PlistDictionary blocked;
  blocked.entries.emplace_back(id, PlistValue(4102444800.0));
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("blocked"), PlistValue(std::move(blocked)));
  return vendor;
}

// How long the state file says its one block has run.
double ranIn(const std::filesystem::path& state) {
  const auto json = nlohmann::json::parse(testing::readFile(state), nullptr, false);
  if (!json.is_object() || !json["blocks"].is_array() || json["blocks"].empty()) return -1;
  return json["blocks"][0]["ran"].get<double>();
}

// The folder the state goes in is made, root's alone; a state file that was damaged is said at
// error level and its last good copy, kept beside it, stands in for it, so what each block has
// run carries over as it would have.
TEST(BlockClock, ADamagedStateFileFallsBackToItsLastGoodCopy) {
  testing::TempDir dir;
  testing::LogCapture log;
  const auto folder = dir.path() / "var/lib/tey-filter";
  const auto state = folder / "held-blocks.json";
  const auto copy = folder / "held-blocks.last-good.json";
  {
    BlockClock clock(state.string(), filterLog());
    struct stat made {};
    ASSERT_EQ(::stat(folder.c_str(), &made), 0) << "the state folder was not made";
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    clock.hold(blocking("com.example.App"),
               [](auto) { return std::shared_ptr<const FilterConfiguration>(); });
  }
  ASSERT_TRUE(std::filesystem::exists(copy));
  EXPECT_EQ(testing::readFile(state), testing::readFile(copy));
  EXPECT_TRUE(log.messages().empty()) << "a first start says nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  for (const char* damage : {"{\"boot\":", "garbage", ""}) {
    SCOPED_TRACE(damage);
    log.clear();
    dir.write("var/lib/tey-filter/held-blocks.json", damage);
    BlockClock clock(state.string(), filterLog());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_THAT(lines[0].message, HasSubstr("the state file " + state.string()));
    EXPECT_THAT(lines[0].message, HasSubstr("; its last good copy " + copy.string() + " is used"));
    clock.hold(blocking("com.example.App"),
               [](auto) { return std::shared_ptr<const FilterConfiguration>(); });
    clock.save(true);
    EXPECT_GE(ranIn(state), 0.25) << "the block was taken afresh: " << testing::readFile(state);
  }

  // Both damaged: said, and the blocks are taken afresh.
  log.clear();
  dir.write("var/lib/tey-filter/held-blocks.json", "garbage");
  dir.write("var/lib/tey-filter/held-blocks.last-good.json", "garbage");
  BlockClock clock(state.string(), filterLog());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0].message,
              HasSubstr("either: blocks are taken afresh, their time counted from the wall clock"));
}

// What stands in for a lost list, from the state alone (a restart reads nothing else): the
// blocks that still run, everyone's and users' own, with their locks; a block that has run its
// course is left out, and a state with none gives nothing (a first start: no list).
TEST(BlockClock, TheBlocksItTookKeepTheirLocksAndOwnersAcrossARestart) {
  testing::TempDir dir;
  testing::LogCapture log;
  const auto state = (dir.path() / "state/held-blocks.json").string();
  const auto list = readConfigFile(dir.write(
      "blocklist.plist",
      testing::xmlPlist("<dict><key>blocked</key><dict><key>org.example.Locked</key>"
                        "<integer>4102444800</integer><key>org.example.Ended</key>"
                        "<integer>1000</integer></dict><key>locked</key><dict>"
                        "<key>org.example.Locked</key><integer>4102444000</integer></dict>"
                        "<key>blockedForUsers</key><dict><key>1000</key><dict>"
                        "<key>org.example.Own</key><integer>4102444800</integer></dict></dict>"
                        "<key>lockedForUsers</key><dict><key>1000</key><dict>"
                        "<key>org.example.Own</key><integer>4102444700</integer></dict></dict>"
                        "</dict>")));
  ASSERT_TRUE(list.vendorConfiguration);
  {
    BlockClock clock(state, filterLog());
    EXPECT_FALSE(clock.takenBlocks()) << "a first start has nothing to stand in";
    clock.hold(list.vendorConfiguration,
               [](auto) { return std::shared_ptr<const FilterConfiguration>(); });
  }
  BlockClock restarted(state, filterLog());
  const auto standIn = restarted.takenBlocks();
  ASSERT_TRUE(standIn);
  const auto blocks = FilterBlockList::fromVendorConfiguration(standIn);
  EXPECT_EQ(blocks.expiry()->size(), 1u) << "an ended block stands in";
  EXPECT_EQ(blocks.expiry()->count("org.example.Locked"), 1u);
  ASSERT_NE(blocks.forUser(1000), nullptr);
  EXPECT_EQ(blocks.forUser(1000)->count("org.example.Own"), 1u);
  const auto lockOf = [&](const char* section, const char* id, const char* user) -> double {
    const auto* dict = standIn->find(section);
    const auto* entries = dict ? dict->as<PlistDictionary>() : nullptr;
    if (entries && user) {
      const auto* own = entries->find(user);
      entries = own ? own->as<PlistDictionary>() : nullptr;
    }
    const auto* value = entries ? entries->find(id) : nullptr;
    const auto* end = value ? value->as<double>() : nullptr;
    return end ? *end : 0;
  };
  EXPECT_EQ(lockOf("locked", "org.example.Locked", nullptr), 4102444000.0);
  EXPECT_EQ(lockOf("lockedForUsers", "org.example.Own", "1000"), 4102444700.0);

  // Held again, the stand-in is the same blocks and locks: nothing is lost at the next restart.
  restarted.hold(standIn, [](auto) { return std::shared_ptr<const FilterConfiguration>(); });
  EXPECT_EQ(restarted.takenBlocks(), standIn);
}

// The kernel refuses a blocked program for what is left of its block on the clock the provider
// judges by, measured in real time: after the wall clock was set forward, and before the filter
// holds the ends anew, the provider's clock is behind the wall clock, and a refusal measured on
// the wall clock would lapse at the listed end (or not be made at all) while the block holds.
TEST(KernelRefusal, LastsWhatIsLeftOnTheProvidersClock) {
  const WallTime wall =
      std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now());
  struct Case {
    const char* what;
    std::chrono::seconds providerBehind;  // how far the provider's clock is behind the wall's
    std::chrono::seconds left;            // until the end, on the provider's clock
  };
  const Case cases[] = {
      {"no step", std::chrono::seconds(0), std::chrono::seconds(100)},
      {"an hour forward, the block's listed end passed on the wall clock", std::chrono::hours(1),
       std::chrono::seconds(100)},
      {"a minute forward, before the listed end", std::chrono::seconds(60),
       std::chrono::seconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualTimeSource provider(secondsSince1970(wall) -
                              static_cast<double>(c.providerBehind.count()));
    const auto before = realTimeNow();
    const auto deadline = bootTimeOf(provider.now() + c.left, provider);
    ASSERT_TRUE(deadline);
    const auto lasts = std::chrono::nanoseconds(*deadline) - before;
    EXPECT_GE(lasts, c.left);
    EXPECT_LT(lasts, c.left + std::chrono::seconds(1));
  }
  ManualTimeSource provider(secondsSince1970(wall));
  EXPECT_FALSE(bootTimeOf(wall - std::chrono::seconds(1), provider)) << "an end already past";
}

}  // namespace
}  // namespace tey
