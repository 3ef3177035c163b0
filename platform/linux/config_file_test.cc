#include "platform/linux/config_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/plist_reader.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/managed_folder.h"

namespace tey {
namespace {

std::string listOf(int entries) {
  std::string body = "<dict><key>blocked</key><dict>";
  for (int i = 0; i < entries; ++i) {
    body += "<key>com.example.app" + std::to_string(i) + "</key><integer>4102444800</integer>";
  }
  return testing::xmlPlist(body + "</dict></dict>");
}

PlistDictionary dictionaryOf(int entries) {
  auto parsed = parsePropertyListWithReason(listOf(entries));
  return std::move(*parsed->as<PlistDictionary>());
}

std::size_t entriesIn(const std::optional<PlistDictionary>& vendor) {
  const auto* blocked = vendor ? vendor->find("blocked") : nullptr;
  const auto* dictionary = blocked ? blocked->as<PlistDictionary>() : nullptr;
  return dictionary ? dictionary->entries.size() : 0;
}

// What the follower hands over, waited for with a deadline.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::size_t> sizes;
  bool waitFor(std::size_t entries) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return !sizes.empty() && sizes.back() == entries; });
  }
};

// The owner reads the file, then starts following it: a write in between (a user's edit just
// as the service starts) must still arrive, or the old list would stay until the next edit.
TEST(ConfigFollower, AChangeBeforeTheWatchStoodIsNotLost) {
  testing::TempDir dir;
  const auto file = dir.write("blocklist.plist", listOf(2));
  ASSERT_EQ(entriesIn(readConfigFile(file).vendorConfiguration), 2u);  // the owner's first read
  const auto temp = dir.write("blocklist.plist.tmp", listOf(3));
  std::filesystem::rename(temp, file);  // changed before anyone watches

  Seen seen;
  ConfigFollower follower(
      file,
      [&](std::optional<PlistDictionary> vendor) {
        std::lock_guard lock(seen.mu);
        seen.sizes.push_back(entriesIn(vendor));
        seen.changed.notify_all();
      },
      [](const std::string&, bool) {});
  ASSERT_TRUE(follower.watching());
  EXPECT_TRUE(seen.waitFor(3)) << "the file as it stood when the watch began";

  dir.write("blocklist.plist", listOf(5));  // and later changes as before
  EXPECT_TRUE(seen.waitFor(5));
}

// A file its writer told the watcher of (by its stamp, with what it holds) is not read: what the
// writer said is taken, here a list the file does not hold, to show that nothing was read. A
// file written by anyone else is read as ever, and the word of the first writer no longer counts.
TEST(ConfigFileWatcher, AFileItsWriterToldOfIsNotReadAgain) {
  testing::TempDir dir;
  const auto file = dir.write("blocklist.plist", listOf(2));
  ConfigFileWatcher watcher(file);
  ASSERT_TRUE(watcher.ok());
  std::optional<FileStamp> written;
  ASSERT_TRUE(editConfigFile(
                  file,
                  [](PlistDictionary& list) {
                    list = dictionaryOf(3);
                    return std::optional<std::string>();
                  },
                  true, {}, &written)
                  .ok());
  ASSERT_TRUE(written);
  EXPECT_EQ(written, stampOfFile(file));
  watcher.expect(*written, dictionaryOf(7));
  ASSERT_TRUE(watcher.fileChanged());
  auto read = watcher.readSettled();
  ASSERT_TRUE(read);
  EXPECT_EQ(entriesIn(read->vendorConfiguration), 7u) << "taken from the writer, not the file";
  watcher.readAgain();
  read = watcher.readSettled();
  ASSERT_TRUE(read);
  EXPECT_EQ(entriesIn(read->vendorConfiguration), 7u) << "the same file, read again";

  const auto temp = dir.write("blocklist.plist.new", listOf(4));
  std::filesystem::rename(temp, file);
  ASSERT_TRUE(watcher.fileChanged());
  read = watcher.readSettled();
  ASSERT_TRUE(read);
  EXPECT_EQ(entriesIn(read->vendorConfiguration), 4u) << "another writer's file is read";
}

// Once stopped, the follower tells nothing more, however the file changes; a stop while it waits
// for a change ends its thread at once.
TEST(ConfigFollower, AStoppedFollowerTellsNothingMore) {
  testing::TempDir dir;
  const auto file = dir.write("blocklist.plist", listOf(2));
  Seen seen;
  ConfigFollower follower(
      file,
      [&](std::optional<PlistDictionary> vendor) {
        std::lock_guard lock(seen.mu);
        seen.sizes.push_back(entriesIn(vendor));
        seen.changed.notify_all();
      },
      [](const std::string&, bool) {});
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_TRUE(follower.stop(std::chrono::seconds(1)));
  dir.write("blocklist.plist", listOf(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.sizes, std::vector<std::size_t>{2});
}

// However the file is replaced, the follower follows: through a symlink whose target is
// replaced or that is pointed at another folder, in a folder renamed away and made again, and
// after the file is removed and written anew.
TEST(ConfigFollower, FollowsTheFileHoweverItIsReplaced) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool throughLink;
    // Replaces the configuration by one of the given size; the path the follower was given
    // and the folder holding what it leads to.
    std::function<void(const fs::path& root, int entries)> replace;
  };
  const auto write = [](const fs::path& file, int entries) {
    fs::create_directories(file.parent_path());
    const auto temp = file.string() + ".tmp";
    std::ofstream(temp) << listOf(entries);
    fs::rename(temp, file);
  };
  const Case cases[] = {
      {"the link's target replaced", true,
       [&](const fs::path& root, int entries) { write(root / "a/list.plist", entries); }},
      {"the link pointed at another folder", true,
       [&](const fs::path& root, int entries) {
         const auto folder = root / ("b" + std::to_string(entries));
         write(folder / "list.plist", entries);
         fs::create_symlink(folder / "list.plist", root / "etc/link.tmp");
         fs::rename(root / "etc/link.tmp", root / "etc/list.plist");
       }},
      {"the folder renamed away and made again", false,
       [&](const fs::path& root, int entries) {
         fs::rename(root / "etc", root / ("old" + std::to_string(entries)));
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         write(root / "etc/list.plist", entries);
       }},
      {"the file removed and written anew", false,
       [&](const fs::path& root, int entries) {
         fs::remove(root / "etc/list.plist");
         std::ofstream(root / "etc/list.plist") << listOf(entries);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "etc");
    if (c.throughLink) {
      write(root / "a/list.plist", 2);
      fs::create_symlink(root / "a/list.plist", root / "etc/list.plist");
    } else {
      write(root / "etc/list.plist", 2);
    }
    Seen seen;
    ConfigFollower follower(
        root / "etc/list.plist",
        [&](std::optional<PlistDictionary> vendor) {
          std::lock_guard lock(seen.mu);
          seen.sizes.push_back(entriesIn(vendor));
          seen.changed.notify_all();
        },
        [](const std::string&, bool) {});
    ASSERT_TRUE(seen.waitFor(2));
    // Twice: the second change shows that the watch stands where the first one led.
    for (const int entries : {3, 4}) {
      c.replace(root, entries);
      EXPECT_TRUE(seen.waitFor(static_cast<std::size_t>(entries))) << "after " << entries;
    }
  }
}

// A file that breaks hands nothing on: the last list read whole stays, the problem is told once
// with lastGoodKept, a policy that changes meanwhile merges into the kept list (not into
// nothing), and the file reading whole again clears it.
TEST(ConfigFollower, ABrokenFileLeavesTheLastListReadWholeInForce) {
  testing::TempDir dir;
  const auto file = dir.write("blocklist.plist", listOf(2));
  Seen seen;
  std::vector<std::pair<std::string, bool>> problems;  // guarded by seen.mu
  ConfigFollower follower(
      file,
      [&](std::optional<PlistDictionary> vendor) {
        std::lock_guard lock(seen.mu);
        seen.sizes.push_back(entriesIn(vendor));
        seen.changed.notify_all();
      },
      [&](const std::string& problem, bool kept) {
        std::lock_guard lock(seen.mu);
        problems.emplace_back(problem, kept);
        seen.changed.notify_all();
      },
      ManagedFollowing{managedFolderBeside(file), [](const auto&, const auto&) {}});
  ASSERT_TRUE(seen.waitFor(2));
  std::filesystem::create_directory(dir.path() / "managed.d");
  const auto policy = [&](const std::string& id) {
    std::filesystem::rename(
        dir.write("school.new", testing::xmlPlist("<dict><key>blocked</key><dict><key>" + id +
                                                  "</key><integer>4102444800</integer></dict>"
                                                  "</dict>")),
        dir.path() / "managed.d/school.plist");
  };
  policy("org.example.Game");
  ASSERT_TRUE(seen.waitFor(3));
  std::filesystem::rename(dir.write("blocklist.new", "<plist><dict>"), file);
  const auto toldKept = [&] {
    std::unique_lock lock(seen.mu);
    return seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !problems.empty(); });
  };
  ASSERT_TRUE(toldKept());
  EXPECT_TRUE(follower.problem().has_value());
  // The policy's new block is merged into the two kept entries, not into nothing.
  {
    std::lock_guard lock(seen.mu);
    seen.sizes.clear();
  }
  policy("org.example.Chat");
  EXPECT_TRUE(seen.waitFor(3));
  dir.write("blocklist.plist", listOf(5));
  EXPECT_TRUE(seen.waitFor(6));
  EXPECT_FALSE(follower.problem().has_value());
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_TRUE(problems[0].second);
  EXPECT_EQ(problems[1], std::make_pair(std::string(), false));
  for (const auto size : seen.sizes) EXPECT_NE(size, 0u) << "an empty list was handed on";
}

// With the owner's stand-in for a file missing at its start, the missing file hands nothing on
// (no empty list lifts the stand-in's blocks) and is no problem that refuses edits; a file that
// is there but broken is one, kept; the first list read whole ends the stand-in, and a file
// removed after it is a list lost, as ever.
TEST(ConfigFollower, AStandInForAMissingFileStaysUntilAListReadsWhole) {
  testing::TempDir dir;
  const auto file = dir.path() / "blocklist.plist";
  Seen seen;
  std::vector<std::pair<std::string, bool>> problems;  // guarded by seen.mu
  const auto toldProblems = [&](std::size_t count) {
    std::unique_lock lock(seen.mu);
    return seen.changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return problems.size() >= count; });
  };
  ConfigFollower follower(
      file,
      [&](std::optional<PlistDictionary> vendor) {
        std::lock_guard lock(seen.mu);
        seen.sizes.push_back(entriesIn(vendor));
        seen.changed.notify_all();
      },
      [&](const std::string& problem, bool kept) {
        std::lock_guard lock(seen.mu);
        problems.emplace_back(problem, kept);
        seen.changed.notify_all();
      },
      std::nullopt, FollowedFrom::standIn);
  ASSERT_TRUE(toldProblems(1));
  EXPECT_TRUE(follower.standingIn());
  EXPECT_FALSE(follower.problem()) << "a missing file beside a stand-in refuses no edit";
  std::filesystem::rename(dir.write("blocklist.new", "<plist><dict>"), file);
  ASSERT_TRUE(toldProblems(2));
  EXPECT_TRUE(follower.problem());
  std::filesystem::remove(file);
  ASSERT_TRUE(toldProblems(3));
  EXPECT_FALSE(follower.problem());
  EXPECT_TRUE(follower.standingIn());
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.sizes.empty()) << "the stand-in was replaced before a list read whole";
    EXPECT_EQ(problems[0], std::make_pair(std::string("does not exist"), true));
    EXPECT_TRUE(problems[1].second);
    EXPECT_EQ(problems[2], std::make_pair(std::string("does not exist"), true));
  }
  dir.write("blocklist.plist", listOf(2));
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_FALSE(follower.standingIn());
  EXPECT_TRUE(follower.readWhole());
  std::filesystem::remove(file);
  ASSERT_TRUE(toldProblems(5));
  EXPECT_TRUE(follower.problem()) << "a list read whole and then removed is a list lost";
}

// A file whose list the owner read whole at the start and that is removed before the follower's
// first read (a start under load) is a list lost, not a first start: nothing is handed on.
TEST(ConfigFollower, AFileRemovedBeforeItsFirstReadAfterTheOwnersIsAListLost) {
  testing::TempDir dir;
  const auto file = dir.path() / "blocklist.plist";
  Seen seen;
  std::atomic<bool> kept{false};
  ConfigFollower follower(
      file,
      [&](std::optional<PlistDictionary> vendor) {
        std::lock_guard lock(seen.mu);
        seen.sizes.push_back(entriesIn(vendor));
      },
      [&](const std::string&, bool lastGoodKept) { kept = lastGoodKept; }, std::nullopt,
      FollowedFrom::listReadWhole);
  for (int i = 0; i < 1000 && !kept.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(kept.load());
  EXPECT_TRUE(follower.problem());
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.sizes.empty()) << "an empty list lifted the one the owner read";
}

// A policy that comes while the file is broken, where nothing of the file was kept (there was no
// policy), merges into the owner's configuration in force, the last list read whole: it is
// enforced at once, lifting nothing. Without the owner's copy it waits for the file to read
// whole, and until then it is not given out as in force (the command's list and edits go by
// that). The same for a stand-in the owner put in force at the start.
TEST(ConfigFollower, APolicyThatComesWhileTheFileIsBrokenIsEnforcedOnTheLastList) {
  struct Case {
    const char* what;
    bool ownersCopy;
    bool standIn;  // the file broken from the start, a stand-in of 2 entries in force
  };
  const Case cases[] = {
      {"merged into the owner's copy", true, false},
      {"without the owner's copy: waits", false, false},
      {"merged into the stand-in put in force at the start", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto file = dir.write("blocklist.plist", c.standIn ? "garbage" : listOf(2));
    Seen seen;
    std::atomic<int> problems{0};
    ManagedFollowing managed{managedFolderBeside(file), [](const auto&, const auto&) {}};
    if (c.ownersCopy) {
      managed.inForce = [listed = std::string(listOf(2)), &dir] {
        return readConfigFile(dir.write("in-force.plist", listed)).vendorConfiguration;
      };
    }
    if (c.standIn) {
      managed.initial = std::make_shared<const std::map<std::string, WallTime>>();
      managed.initialFile =
          readConfigFile(dir.write("stand-in.plist", listOf(2))).vendorConfiguration;
    }
    ConfigFollower follower(
        file,
        [&](std::optional<PlistDictionary> vendor) {
          std::lock_guard lock(seen.mu);
          seen.sizes.push_back(entriesIn(vendor));
          seen.changed.notify_all();
        },
        [&](const std::string&, bool) { ++problems; }, std::move(managed));
    if (!c.standIn) {
      ASSERT_TRUE(seen.waitFor(2));
      std::filesystem::rename(dir.write("blocklist.new", "garbage"), file);
    }
    for (int i = 0; i < 1000 && problems.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(problems.load(), 1);
    std::filesystem::create_directory(dir.path() / "managed.d");
    std::filesystem::rename(
        dir.write("school.new", testing::xmlPlist("<dict><key>blocked</key><dict><key>"
                                                  "org.example.Game</key><integer>4102444800"
                                                  "</integer></dict></dict>")),
        dir.path() / "managed.d/school.plist");
    if (c.ownersCopy || c.standIn) {
      ASSERT_TRUE(seen.waitFor(3)) << "the policy was not enforced on the last list";
      EXPECT_EQ(follower.managedInForce()->count("org.example.Game"), 1u);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the policy read meanwhile
      EXPECT_TRUE(follower.managedInForce()->empty()) << "shown in force while it waits";
    }
    dir.write("blocklist.plist", listOf(4));
    ASSERT_TRUE(seen.waitFor(5));
    EXPECT_EQ(follower.managedInForce()->count("org.example.Game"), 1u);
    std::lock_guard lock(seen.mu);
    for (const auto size : seen.sizes) EXPECT_GE(size, 2u) << "a block was lifted";
  }
}

}  // namespace
}  // namespace tey
