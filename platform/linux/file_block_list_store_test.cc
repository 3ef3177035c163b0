/*
 * Runs the shared verb table against the file store, then checks how it reads missing and broken
 * files.
 */
#include "platform/linux/file_block_list_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/plist_writer.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/verb_table.h"

namespace tey {
namespace {

TEST(FileBlockListStore, RunsTheVerbTable) {
  testing::TempDir dir;
  int n = 0;
  testing::runVerbTable([&](const PlistDictionary& before) {
    // A new file name for each case keeps one case's edits out of the next.
    const auto file = dir.path() / ("list-" + std::to_string(n++) + ".plist");
    // An empty starting list is left as no file at all, so those cases also cover the first write.
    if (!before.entries.empty()) dir.write(file.filename().string(), xmlPropertyList(before));
    return std::make_unique<FileBlockListStore>(file);
  });
}

TEST(FileBlockListStore, AMissingFileIsEmptyAndABrokenOneAFailure) {
  testing::TempDir dir;
  FileBlockListStore missing(dir.path() / "none.plist");
  EXPECT_EQ(std::get<PlistDictionary>(missing.read()), PlistDictionary{});

  // Cut off inside a key, so it cannot parse.
  const auto broken = dir.write("broken.plist", "<plist><dict><key>blocked");
  FileBlockListStore store(broken);
  const auto read = store.read();
  ASSERT_TRUE(std::holds_alternative<Failure>(read));
  EXPECT_THAT(std::get<Failure>(read).text(), ::testing::HasSubstr(broken.string()));
}

}  // namespace
}  // namespace tey
