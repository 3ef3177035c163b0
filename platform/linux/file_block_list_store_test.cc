#include "platform/linux/file_block_list_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "blocklist/block_list_edit.h"
#include "common/plist_writer.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/verb_table.h"
#include "platform/linux/config_file.h"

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

// Only nothing at the path is an empty list. Whatever else stands there and cannot be read whole
// is a failure that names its state, and an edit refuses it and leaves it as it is: a dangling
// link above all, which reads like a missing file but whose list is lost, not empty.
TEST(FileBlockListStore, AMissingFileIsEmptyAndABrokenOneAFailure) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  FileBlockListStore missing(dir.path() / "none.plist");
  EXPECT_EQ(missing.read().value(), PlistDictionary{});

  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // in the folder; the path to use
    const char* state;
  };
  const Case cases[] = {
      {"half written",
       [&](const fs::path&) { return dir.write("broken.plist", "<plist><dict><key>blocked"); },
       "is not a valid XML property list"},
      {"empty", [&](const fs::path&) { return dir.write("empty.plist", ""); }, "is empty"},
      {"a directory",
       [](const fs::path& at) {
         fs::create_directory(at / "folder.plist");
         return at / "folder.plist";
       },
       "is a directory"},
      {"a named pipe",
       [](const fs::path& at) {
         ::mkfifo((at / "pipe.plist").c_str(), 0600);
         return at / "pipe.plist";
       },
       "is a named pipe"},
      {"a dangling symlink",
       [](const fs::path& at) {
         fs::create_symlink(at / "gone.plist", at / "link.plist");
         return at / "link.plist";
       },
       "is a symbolic link to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.make(dir.path());
    const auto before = fs::symlink_status(path).type();
    FileBlockListStore store(path);
    const auto read = store.read();
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.failure().text(), ::testing::HasSubstr(path.string() + " " + c.state));
    const auto edited = store.edit([](PlistDictionary&) { return std::nullopt; });
    ASSERT_FALSE(edited.ok());
    EXPECT_THAT(edited.failure().text(), ::testing::HasSubstr(path.string() + " " + c.state));
    EXPECT_THAT(edited.failure().text(), ::testing::HasSubstr("nothing was changed"));
    EXPECT_EQ(fs::symlink_status(path).type(), before) << "written over";
  }
  EXPECT_FALSE(fs::exists(dir.path() / "gone.plist"));

  // Once a list read from the file is in force, nothing at the path is that list lost: refused,
  // and no file with the edit alone is made.
  FileBlockListStore followed(dir.path() / "removed.plist", false, [] { return true; });
  ASSERT_FALSE(followed.read().ok());
  const auto edited = followed.edit([](PlistDictionary&) { return std::nullopt; });
  ASSERT_FALSE(edited.ok());
  EXPECT_THAT(edited.failure().text(), ::testing::HasSubstr("removed.plist does not exist"));
  EXPECT_FALSE(fs::exists(dir.path() / "removed.plist"));
}

// Where the filter enforces the blocks its state kept in place of a file missing at its start,
// the store reads them, and an edit starts from them: the file it makes keeps every one, their
// locks and users' own blocks included, beside the new entry. Once a file stands at the path,
// it alone counts.
TEST(FileBlockListStore, AnEditOfAMissingFileStartsFromWhatStandsInForIt) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto path = dir.path() / "blocklist.plist";
  const auto standIn = readConfigFile(dir.write(
      "stand-in.plist",
      testing::xmlPlist("<dict><key>blocked</key><dict><key>org.example.Locked</key>"
                        "<integer>4102444800</integer></dict><key>locked</key><dict>"
                        "<key>org.example.Locked</key><integer>4102444800</integer></dict>"
                        "<key>blockedForUsers</key><dict><key>1000</key><dict>"
                        "<key>org.example.Own</key><integer>4102444800</integer></dict></dict>"
                        "</dict>")));
  ASSERT_TRUE(standIn.vendorConfiguration);
  bool standing = true;
  FileBlockListStore store(
      path, false, [] { return false; },
      [&]() -> std::optional<PlistDictionary> {
        if (!standing) return std::nullopt;
        return standIn.vendorConfiguration;
      });
  EXPECT_EQ(store.read().value(), *standIn.vendorConfiguration);
  ASSERT_TRUE(store
                  .edit([](PlistDictionary& vendor) {
                    blockUntil(vendor, "org.example.New", wallTimeFromSeconds(4102444800));
                    return std::nullopt;
                  })
                  .ok());
  ASSERT_TRUE(fs::exists(path));
  const auto written = readConfigFile(path).vendorConfiguration;
  ASSERT_TRUE(written);
  const auto entries = everyBlockEntry(*written);
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("org.example.Locked", "org.example.Own",
                                                   "org.example.New"));
  EXPECT_TRUE(lockedUntil(*written, "org.example.Locked", wallTimeFromSeconds(2e9)));

  // The file written, the stand-in is over: an edit reads the file alone.
  standing = false;
  ASSERT_TRUE(store
                  .edit([](PlistDictionary& vendor) {
                    unblock(vendor, "org.example.New");
                    return std::nullopt;
                  })
                  .ok());
  EXPECT_EQ(everyBlockEntry(*readConfigFile(path).vendorConfiguration).size(), 2u);
}

// The list holds users' own blocks: it is root's alone to read, whether an edit makes it or
// rewrites one that was left readable to all.
TEST(FileBlockListStore, AnEditLeavesTheFileReadableByItsOwnerAlone) {
  testing::TempDir dir;
  const auto mode = [](const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const auto block = [](PlistDictionary& vendor) -> std::optional<std::string> {
    vendor.entries.emplace_back(std::string("blocked"), PlistValue(PlistDictionary{}));
    return std::nullopt;
  };
  FileBlockListStore made(dir.path() / "made.plist");
  ASSERT_TRUE(made.edit(block).ok());
  EXPECT_EQ(mode(dir.path() / "made.plist"), 0600u);

  dir.write("open.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  ::chmod((dir.path() / "open.plist").c_str(), 0644);
  FileBlockListStore open(dir.path() / "open.plist");
  ASSERT_TRUE(open.edit(block).ok());
  EXPECT_EQ(mode(dir.path() / "open.plist"), 0600u);
}

}  // namespace
}  // namespace tey
