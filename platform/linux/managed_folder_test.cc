#include "platform/linux/managed_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "blocklist/block_list_edit.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/config_file.h"

namespace tey {
namespace {

std::string listOf(const std::map<std::string, int>& blocks) {
  std::string body = "<dict><key>blocked</key><dict>";
  for (const auto& [id, end] : blocks) {
    body += "<key>" + id + "</key><integer>" + std::to_string(end) + "</integer>";
  }
  return testing::xmlPlist(body + "</dict></dict>");
}

std::map<std::string, double> blocksOf(const std::optional<PlistDictionary>& vendor) {
  std::map<std::string, double> out;
  if (vendor) {
    for (const auto& [id, end] : blockedEntries(*vendor)) out[id] = secondsSince1970(end);
  }
  return out;
}

// The folder's block lists in name order; what is not a block list is a problem or not looked
// at, and the rest still count.
TEST(ManagedFolder, ReadsEveryListAndSaysWhichFilesItSkipped) {
  testing::TempDir dir;
  const auto folder = managedFolderBeside(dir.path() / "blocklist.plist");
  EXPECT_EQ(folder, dir.path() / "managed.d");
  EXPECT_TRUE(readManagedFolder(folder).ends.empty()) << "no folder: no policy";
  EXPECT_TRUE(readManagedFolder(folder).problems.empty());

  dir.write("managed.d/20-school.plist", listOf({{"org.example.Game", 3000}}));
  dir.write("managed.d/10-base.plist", listOf({{"org.example.Chat", 2000}}));
  dir.write("managed.d/30-broken.plist", "<plist><dict><key>blocked");
  dir.write("managed.d/notes.txt", "not a list");
  dir.write("managed.d/.40-tool.plist.tmp", "half");
  const auto read = readManagedFolder(folder);
  EXPECT_EQ(read.ends,
            (std::map<std::string, WallTime>{{"org.example.Chat", wallTimeFromSeconds(2000)},
                                             {"org.example.Game", wallTimeFromSeconds(3000)}}));
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_EQ(read.problems[0].first, folder / "30-broken.plist");
  EXPECT_FALSE(read.problems[0].second.empty());
}

// Files are taken in name order while they fit in what the memory allows the policy; one that
// would go past it is refused, naming its size, and the rest still count, a later small one
// included.
TEST(ManagedFolder, AFileTooLargeForTheMemoryIsRefusedAndTheRestCount) {
  testing::TempDir dir;
  const auto folder = dir.path() / "managed.d";
  std::map<std::string, int> many;
  for (int i = 0; i < 200; ++i) many["org.example.Many" + std::to_string(i)] = 4000;
  const auto big = dir.write("managed.d/20-big.plist", listOf(many));
  dir.write("managed.d/10-base.plist", listOf({{"org.example.Chat", 2000}}));
  dir.write("managed.d/30-late.plist", listOf({{"org.example.Game", 3000}}));
  const auto bigSize = std::filesystem::file_size(big);

  const auto read =
      readManagedFolder(folder, PolicyBudget{bigSize, "a budget of the test's own making"});
  EXPECT_EQ(read.ends,
            (std::map<std::string, WallTime>{{"org.example.Chat", wallTimeFromSeconds(2000)},
                                             {"org.example.Game", wallTimeFromSeconds(3000)}}));
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_EQ(read.problems[0].first, big);
  const std::string& why = read.problems[0].second;
  EXPECT_NE(why.find("(" + std::to_string(bigSize) + " bytes)"), std::string::npos) << why;
  EXPECT_NE(why.find("more than the filter's memory allows"), std::string::npos) << why;
  EXPECT_NE(why.find("a budget of the test's own making"), std::string::npos) << why;

  // With room for it, the same folder is taken whole.
  EXPECT_EQ(readManagedFolder(folder, PolicyBudget{4 * bigSize, "room"}).ends.size(), 202u);
  EXPECT_TRUE(readManagedFolder(folder, PolicyBudget{4 * bigSize, "room"}).problems.empty());
}

struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, double> last;
  std::vector<std::string> problems;
  bool waitFor(const std::map<std::string, double>& blocks) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return last == blocks; });
  }
};

// Policy files added, changed and removed while followed, the folder itself made late and
// removed: each change reaches the filter at once, merged with the list (the later end wins);
// a file that does not parse is reported once and the others still count.
TEST(ManagedFolder, FollowedWithTheBlockList) {
  testing::TempDir dir;
  const auto file = dir.write("blocklist.plist", listOf({{"org.example.Chat", 5000}}));
  Seen seen;
  ConfigFollower follower(
      file,
      [&](std::optional<PlistDictionary> vendor) {
        std::lock_guard lock(seen.mu);
        seen.last = blocksOf(vendor);
        seen.changed.notify_all();
      },
      [](const std::string&, bool) {},
      ManagedFollowing{managedFolderBeside(file),
                       [&](const std::filesystem::path& bad, const std::string&) {
                         std::lock_guard lock(seen.mu);
                         seen.problems.push_back(bad.filename().string());
                       }});
  ASSERT_TRUE(follower.watchingManaged());
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 5000}}));

  dir.write("managed.d/school.plist",
            listOf({{"org.example.Game", 3000}, {"org.example.Chat", 9000}}));
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 9000}, {"org.example.Game", 3000}}))
      << "a folder made after the start, and a file in it";
  const auto moved = dir.write("school.plist.new", listOf({{"org.example.Game", 4000}}));
  std::filesystem::rename(moved, dir.path() / "managed.d/school.plist");
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 5000}, {"org.example.Game", 4000}}))
      << "a file replaced by rename, as configuration management writes it";
  // Written whole, as configuration management does: a file caught half-written in place would
  // be a problem of its own.
  for (const char* broken : {"<plist><dict>", "<plist><dict><key>"}) {
    std::filesystem::rename(dir.write("broken.plist.new", broken),
                            dir.path() / "managed.d/broken.plist");
  }
  dir.write("blocklist.plist", listOf({{"org.example.Chat", 6000}}));
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 6000}, {"org.example.Game", 4000}}));
  std::filesystem::remove(dir.path() / "managed.d/school.plist");
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 6000}}));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_GE(seen.problems.size(), 1u);
    EXPECT_LE(seen.problems.size(), 2u) << "once for each new problem, not each read";
  }
  dir.write("managed.d/school.plist", listOf({{"org.example.Game", 4000}}));
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 6000}, {"org.example.Game", 4000}}));
  std::filesystem::remove_all(dir.path() / "managed.d");
  EXPECT_TRUE(seen.waitFor({{"org.example.Chat", 6000}})) << "the folder removed whole";
}

}  // namespace
}  // namespace tey
