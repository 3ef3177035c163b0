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
#include "provider/testing/log_capture.h"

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

}  // namespace
}  // namespace tey
