#include "platform/linux/enforced_block_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "blocklist/block_list_edit.h"
#include "common/plist_writer.h"
#include "common/testing/temp_dir.h"
#include "companion/managed_policy.h"
#include "platform/linux/config_file.h"

namespace tey {
namespace {

using Ends = std::vector<std::pair<std::string, WallTime>>;

struct Enforced {
  std::optional<PlistDictionary> configuration;
  bool edited;
};

class EnforcedBlockListTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "blocklist.plist"; }
  // What the follower hands on: the file as read now.
  std::optional<PlistDictionary> readNow() const {
    return readConfigFile(file()).vendorConfiguration;
  }
  static Ends endsOf(const std::optional<PlistDictionary>& configuration) {
    return configuration ? blockedEntries(*configuration) : Ends{};
  }
  Expected<void> block(const std::string& id, double until) {
    return store_.edit([&](PlistDictionary& list) -> std::optional<std::string> {
      blockUntil(list, id, wallTimeFromSeconds(until));
      return std::nullopt;
    });
  }
  // Another editor's write, by rename as editors do.
  void writeByHand(const std::string& id, double until) {
    PlistDictionary list;
    blockUntil(list, id, wallTimeFromSeconds(until));
    ASSERT_TRUE(replaceFile(file(), xmlPropertyList(PlistValue(std::move(list))), 0644).ok());
  }

  testing::TempDir dir_;
  std::vector<Enforced> enforced_;
  EnforcedBlockListStore store_{file(), FileBlockListStore(file()),
                                [this](std::optional<PlistDictionary> c, bool edited) {
                                  enforced_.push_back({std::move(c), edited});
                                }};
};

// The edit is in force before it returns, as the file holds it and with the administrator's
// policy beside it; a refused edit puts nothing in force.
TEST_F(EnforcedBlockListTest, AnEditIsEnforcedAsTheFileHoldsItBeforeItReturns) {
  std::filesystem::create_directories(dir_.path() / "managed.d");
  dir_.write("managed.d/school.plist",
             "<plist version=\"1.0\"><dict><key>blocked</key><dict><key>org.school.Game</key>"
             "<integer>4102444800</integer></dict></dict></plist>\n");
  ASSERT_TRUE(block("org.example.App", 4102444800).ok());
  ASSERT_EQ(enforced_.size(), 1u);
  EXPECT_TRUE(enforced_[0].edited);
  EXPECT_THAT(endsOf(enforced_[0].configuration),
              ::testing::UnorderedElementsAre(
                  ::testing::Pair("org.example.App", wallTimeFromSeconds(4102444800)),
                  ::testing::Pair("org.school.Game", wallTimeFromSeconds(4102444800))));

  EXPECT_FALSE(store_.edit([](PlistDictionary&) { return std::optional<std::string>("no"); }).ok());
  EXPECT_EQ(enforced_.size(), 1u);
}

// The file is not read back after an edit: the list as written is what the follower is told the
// file holds, by the stamp of the file the edit wrote, and that is the file as read.
TEST_F(EnforcedBlockListTest, TheFollowerIsToldWhatTheEditWrote) {
  std::vector<std::pair<FileStamp, PlistDictionary>> told;
  EnforcedBlockListStore store{
      file(),
      FileBlockListStore(file()),
      [](std::optional<PlistDictionary>, bool) {},
      {},
      [&](const FileStamp& stamp, const PlistDictionary& list) { told.emplace_back(stamp, list); }};
  ASSERT_TRUE(store
                  .edit([](PlistDictionary& list) -> std::optional<std::string> {
                    blockUntil(list, "org.example.App", wallTimeFromSeconds(4102444800));
                    return std::nullopt;
                  })
                  .ok());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, stampOfFile(file()));
  EXPECT_EQ(told[0].second, readNow());
  EXPECT_FALSE(store.edit([](PlistDictionary&) { return std::optional<std::string>("no"); }).ok());
  EXPECT_EQ(told.size(), 1u) << "a refused edit wrote nothing";
}

// The follower's reads, in every order they may come in against the command's edits.
TEST_F(EnforcedBlockListTest, AFollowerReadNeverBringsBackWhatAnEditReplaced) {
  ASSERT_TRUE(block("org.example.One", 4102444800).ok());
  const auto withOne = readNow();
  ASSERT_TRUE(block("org.example.Two", 4102444800).ok());
  ASSERT_EQ(enforced_.size(), 2u);

  // Read before the second edit, handed on after it: the file is still the edit's.
  store_.followed(withOne);
  EXPECT_EQ(enforced_.size(), 2u) << "the older read is not enforced";
  // The follower catching up with the edit changes nothing.
  store_.followed(readNow());
  EXPECT_EQ(enforced_.size(), 2u);

  // Another editor's write is theirs to make: enforced as read.
  writeByHand("org.example.Three", 4102444800);
  store_.followed(readNow());
  ASSERT_EQ(enforced_.size(), 3u);
  EXPECT_FALSE(enforced_[2].edited);
  EXPECT_THAT(endsOf(enforced_[2].configuration),
              ::testing::ElementsAre(::testing::Pair("org.example.Three", ::testing::_)));
  // And the command's next edit builds on it.
  ASSERT_TRUE(block("org.example.Four", 4102444800).ok());
  EXPECT_EQ(endsOf(enforced_.back().configuration).size(), 2u);
}

// The policy beside the list changed while the list did not: the list as the edits wrote it,
// with the policy as it is now, even when the read that told of it is older than an edit.
TEST_F(EnforcedBlockListTest, APolicyChangeAfterAnEditIsTaken) {
  ASSERT_TRUE(block("org.example.One", 4102444800).ok());
  const auto before = readNow();
  ASSERT_TRUE(block("org.example.Two", 4102444800).ok());
  std::filesystem::create_directories(dir_.path() / "managed.d");
  dir_.write("managed.d/school.plist",
             "<plist version=\"1.0\"><dict><key>blocked</key><dict><key>org.school.Game</key>"
             "<integer>4102444800</integer></dict></dict></plist>\n");
  store_.followed(withManagedBlocks(*before, store_.managed()));
  ASSERT_EQ(enforced_.size(), 3u);
  EXPECT_THAT(endsOf(enforced_[2].configuration),
              ::testing::UnorderedElementsAre(::testing::Pair("org.example.One", ::testing::_),
                                              ::testing::Pair("org.example.Two", ::testing::_),
                                              ::testing::Pair("org.school.Game", ::testing::_)));
}

}  // namespace
}  // namespace tey
