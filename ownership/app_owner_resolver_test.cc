/*
 * Checks the resolver against real files in a temporary folder, with a reader that counts its
 * reads. The count is what tells a remembered answer from a fresh one, since both may return the
 * same text. The tests cover answers held in the first map, absent answers, the emptying rule,
 * stamps that outlast it, files that would never finish reading, and concurrent callers.
 */
#include "ownership/app_owner_resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/plist_reader.h"
#include "common/testing/temp_dir.h"
#include "ownership/testing/disk_info_plist_reader.h"

namespace tey {
namespace {

using testing::infoPlist;
using testing::TempDir;
using testing::xmlPlist;

using CountingReader = testing::DiskInfoPlistReader;

class AppOwnerResolverTest : public ::testing::Test {
 protected:
  std::string bundle(const std::string& name) { return (dir.path() / name).string(); }
  void writeInfo(const std::string& name, const std::string& plist) {
    dir.write(name + "/Contents/Info.plist", plist);
  }

  TempDir dir;
  std::shared_ptr<CountingReader> reader = std::make_shared<CountingReader>();
  // Declared after reader because members are initialised in order and this one takes a copy of
  // that pointer.
  AppOwnerResolver resolver{reader};
};

TEST_F(AppOwnerResolverTest, ReadsOnceAndKeepsTheFirstAnswer) {
  writeInfo("Editor.app", infoPlist("com.example.Editor"));
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Editor.app")), "com.example.Editor");
  writeInfo("Editor.app", infoPlist("com.example.Changed"));
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Editor.app")), "com.example.Editor");
  // Even removal of the whole bundle goes unnoticed while the map holds the path; the single read
  // below proves the disk was not consulted again.
  std::filesystem::remove_all(bundle("Editor.app"));
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Editor.app")), "com.example.Editor");
  EXPECT_EQ(reader->reads, 1);
}

TEST_F(AppOwnerResolverTest, RemembersAbsentAnswers) {
  // An empty text means that no file is written for the first lookup.
  const std::pair<const char*, std::string> cases[] = {
      {"NoPlist.app", ""},
      {"NoKey.app", xmlPlist("<dict><key>CFBundleName</key><string>x</string></dict>")},
      {"Number.app", xmlPlist("<dict><key>CFBundleIdentifier</key><integer>5</integer></dict>")},
      {"Empty.app", xmlPlist("<dict><key>CFBundleIdentifier</key><string></string></dict>")},
      {"NotDict.app", xmlPlist("<array><string>com.a</string></array>")},
      {"Garbage.app", "not a property list"},
  };
  for (const auto& [name, plist] : cases) {
    if (!plist.empty()) writeInfo(name, plist);
    EXPECT_EQ(resolver.bundleIdentifier(bundle(name)), std::nullopt) << name;
    // A valid plist now exists, yet the remembered absence must win. One read for each of the six
    // cases shows that the second lookup came from the map.
    writeInfo(name, infoPlist("com.example.Later"));
    EXPECT_EQ(resolver.bundleIdentifier(bundle(name)), std::nullopt) << name;
  }
  EXPECT_EQ(reader->reads, 6);
}

TEST_F(AppOwnerResolverTest, ReturnsIdentifierExactly) {
  // The spaces and capitals must survive: the resolver neither trims, folds case nor checks the
  // identifier's form.
  writeInfo("Odd.app", infoPlist(" Com.Example Odd "));
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Odd.app")), " Com.Example Odd ");
}

TEST_F(AppOwnerResolverTest, EmptiesWhenFullBeforeStoringAMiss) {
  // None of these bundles exists, but absent answers take up entries too. The check is for more
  // than 512, so A512 is stored as the 513th, and New.app then empties the map and is left alone
  // in it.
  for (int i = 0; i < 512; ++i) resolver.bundleIdentifier(bundle("A" + std::to_string(i) + ".app"));
  EXPECT_EQ(resolver.size(), 512u);
  resolver.bundleIdentifier(bundle("A512.app"));
  EXPECT_EQ(resolver.size(), 513u);
  // A hit on the full map changes nothing.
  EXPECT_EQ(resolver.bundleIdentifier(bundle("A7.app")), std::nullopt);
  EXPECT_EQ(resolver.size(), 513u);
  EXPECT_EQ(reader->reads, 513);
  resolver.bundleIdentifier(bundle("New.app"));
  EXPECT_EQ(resolver.size(), 1u);
  resolver.bundleIdentifier(bundle("A7.app"));
  // 513 reads so far, one for New.app and one for A7.app, whose answer went with the emptied map.
  EXPECT_EQ(reader->reads, 515);
}

// Beneath the clearing rule, an answer the map forgot costs a stat, not a read, while the
// Info.plist is unchanged; written in place, replaced or removed, it is read again, so every
// answer is what a read would give.
TEST_F(AppOwnerResolverTest, AForgottenAnswerIsReadAgainOnlyOnceTheFileChanged) {
  reader->stamps = true;
  const auto forget = [&] {
    // Asks for 514 different missing paths. The map never holds more than 513 entries, so it must
    // be emptied on the way, and after that only missing paths are stored, which leaves Editor.app
    // forgotten. Files without a stamp add nothing to the stamp map, so Editor.app's entry there
    // survives.
    for (std::size_t i = 0; i <= AppOwnerResolver::kMaxEntriesBeforeClear + 1; ++i) {
      resolver.bundleIdentifier(bundle("Missing" + std::to_string(i) + ".app"));
    }
  };
  const auto info = bundle("Editor.app") + "/Contents/Info.plist";
  // Each step changes the file (or not) and says what a read would answer.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> answer;
    bool read;
  };
  const std::vector<Step> steps = {
      {"first seen", [&] { writeInfo("Editor.app", infoPlist("com.example.Editor")); },
       "com.example.Editor", true},
      {"unchanged: the stamp answers", [] {}, "com.example.Editor", false},
      {"written in place", [&] { writeInfo("Editor.app", infoPlist("com.example.EditorTwo")); },
       "com.example.EditorTwo", true},
      {"replaced by rename, the same size",
       [&] {
         // EditorTwo and EditorTwa have equal lengths, so the size cannot reveal this change; the
         // rest of the stamp has to.
         std::filesystem::rename(dir.write("new.plist", infoPlist("com.example.EditorTwa")), info);
       },
       "com.example.EditorTwa", true},
      {"unchanged again", [] {}, "com.example.EditorTwa", false},
      {"removed", [&] { std::filesystem::remove(info); }, std::nullopt, true},
      {"still missing: nothing to stamp, read", [] {}, std::nullopt, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    forget();
    // Taken after forget(), whose own misses also count as reads.
    const int before = reader->reads;
    EXPECT_EQ(resolver.bundleIdentifier(bundle("Editor.app")), step.answer);
    EXPECT_EQ(reader->reads - before, step.read ? 1 : 0);
  }
}

TEST_F(AppOwnerResolverTest, UnsafeInfoPlistsAnswerAbsentPromptly) {
  std::filesystem::create_directories(bundle("Fifo.app") + "/Contents");
  // Opening a FIFO to read normally blocks until a writer appears, and /dev/zero has no end, so a
  // plain open and read would hang on either.
  ASSERT_EQ(::mkfifo((bundle("Fifo.app") + "/Contents/Info.plist").c_str(), 0600), 0);
  std::filesystem::create_directories(bundle("Zero.app") + "/Contents");
  std::filesystem::create_symlink("/dev/zero", bundle("Zero.app") + "/Contents/Info.plist");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Fifo.app")), std::nullopt);
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Zero.app")), std::nullopt);
  // The repeated lookup must come from the map, which keeps the count at 2.
  EXPECT_EQ(resolver.bundleIdentifier(bundle("Fifo.app")), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(reader->reads, 2);
}

TEST_F(AppOwnerResolverTest, ConcurrentLookupsOfOverlappingPaths) {
  constexpr int kApps = 40;  // with the misses below, the map fills and empties repeatedly
  for (int i = 0; i < kApps; ++i) {
    writeInfo("App" + std::to_string(i) + ".app", infoPlist("com.example.app" + std::to_string(i)));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 400; ++n) {
        // 7 and 40 share no factor, so each thread passes through all 40 apps every 40 steps, and
        // the offset t makes threads start on different ones.
        const int i = (n * 7 + t) % kApps;
        auto id = resolver.bundleIdentifier(bundle("App" + std::to_string(i) + ".app"));
        if (id != "com.example.app" + std::to_string(i)) ++wrong;
        // Names differ across threads and steps, giving 1600 distinct misses. At 513 entries a
        // filling, that forces at least three clearings while other threads look up.
        resolver.bundleIdentifier(bundle("Miss" + std::to_string(t * 1000 + n) + ".app"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Clearing and storing happen under one hold of the lock, so concurrent stores cannot push the
  // map past 513.
  EXPECT_LE(resolver.size(), 513u);
}

}  // namespace
}  // namespace tey
