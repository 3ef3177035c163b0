#include "platform/linux/config_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

std::string listOf(int entries) {
  std::string body = "<dict><key>blocked</key><dict>";
  for (int i = 0; i < entries; ++i) {
    body += "<key>com.example.app" + std::to_string(i) + "</key><integer>4102444800</integer>";
  }
  return testing::xmlPlist(body + "</dict></dict>");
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
      [](const std::string&) {});
  ASSERT_TRUE(follower.watching());
  EXPECT_TRUE(seen.waitFor(3)) << "the file as it stood when the watch began";

  dir.write("blocklist.plist", listOf(5));  // and later changes as before
  EXPECT_TRUE(seen.waitFor(5));
}

}  // namespace
}  // namespace tey
