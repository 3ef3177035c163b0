#include "presentation/command_chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "companion/companion_verbs.h"
#include "companion/filter_preferences.h"
#include "companion/testing/fake_ctl_platform.h"

namespace tey {
namespace {

constexpr double kNow = 1'800'000'000;

// The system's filter preferences as a Mac has them: load and save, with no lock between. With
// meet set, a save waits (briefly) until a second editor is about to save too, so that two edits
// at once surely both load before either saves.
class SystemLikePreferences final : public FilterPreferences {
 public:
  std::string name() const override { return "the filter configuration"; }
  Expected<PlistDictionary> loadVendorConfiguration() const override {
    std::lock_guard lock(mu_);
    return vendor_;
  }
  Expected<void> saveVendorConfiguration(const PlistDictionary& saved) override {
    std::unique_lock lock(mu_);
    ++saving_;
    met_.notify_all();
    // wait_for gives up mu_ while it waits, so the second editor can still load the old list and
    // reach its own save. The count of 2 then frees both, and the later store overwrites the
    // earlier. A lone editor goes on after 5 seconds.
    if (meet) met_.wait_for(lock, std::chrono::seconds(5), [&] { return saving_ >= 2; });
    vendor_ = saved;
    return {};
  }
  PlistDictionary vendor() const {
    std::lock_guard lock(mu_);
    return vendor_;
  }
  bool meet = false;

 private:
  mutable std::mutex mu_;
  std::condition_variable met_;
  int saving_ = 0;
  PlistDictionary vendor_;
};

// The store factory holds preferences by reference, so preferences must outlive the platform.
std::unique_ptr<CtlPlatform> macLike(SystemLikePreferences& preferences) {
  auto platform = std::make_unique<testing::FakeCtlPlatform>();
  platform->kind = CommandPlatform::macos;
  platform->makeStore = [&preferences](const CtlOptions&) {
    return std::make_unique<PreferencesBlockListStore>(preferences);
  };
  platform->clock = std::make_shared<ManualTimeSource>(kNow);
  platform->nameOf = [](std::uint32_t uid) { return "uid " + std::to_string(uid); };
  platform->runner = [] { return std::uint32_t{0}; };
  return platform;
}

CommandRun runWords(const CtlPlatform& platform, const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const int status = runCtl(words, platform, {out, err});
  return {status, out.str(), err.str()};
}

// A missing or mistyped "blocked" entry gives an empty list. The result is sorted, so the checks
// do not depend on the order of storing.
std::vector<std::string> blockedIds(const PlistDictionary& vendor) {
  std::vector<std::string> ids;
  const PlistValue* blocked = vendor.find("blocked");
  const auto* entries = blocked ? blocked->as<PlistDictionary>() : nullptr;
  if (entries == nullptr) return ids;
  for (const auto& [key, value] : entries->entries) {
    if (const auto* id = std::get_if<std::string>(&key)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What the window's thread would do: the answers, in the order they were handed over.
struct WindowThread {
  void deliver(std::function<void()> callback) {
    std::lock_guard lock(mu);
    callbacks.push_back(std::move(callback));
    arrived.notify_all();
  }
  // Runs the callbacks handed over until count have come, as the main queue would.
  void serveUntil(std::size_t count) {
    std::unique_lock lock(mu);
    // A timeout is not reported here: whatever has come is run, and the caller's checks show what
    // is short.
    arrived.wait_for(lock, std::chrono::seconds(10), [&] { return callbacks.size() >= count; });
    auto ready = std::move(callbacks);
    // Unlocked before the callbacks run, so that one of them could call deliver without a
    // deadlock.
    lock.unlock();
    for (auto& callback : ready) callback();
  }
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::function<void()>> callbacks;
};

// The fault the chain is for: two edits at once on the system's preferences lose one.
TEST(CommandChain, TwoEditsAtOnceWithoutItLoseOne) {
  SystemLikePreferences preferences;
  preferences.meet = true;
  const auto platform = macLike(preferences);
  std::thread a([&] { runWords(*platform, {"block", "com.example.A", "--for", "1h"}); });
  std::thread b([&] { runWords(*platform, {"block", "com.example.B", "--for", "1h"}); });
  a.join();
  b.join();
  // Each save carries only its own block, so one is left whichever thread stores last.
  EXPECT_EQ(blockedIds(preferences.vendor()).size(), 1u);
}

TEST(CommandChain, TwoBlockRequestsIssuedTogetherBothLandInOrder) {
  SystemLikePreferences preferences;
  const auto platform = macLike(preferences);
  WindowThread window;
  std::vector<std::string> answered;
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  {
    CommandChain chain(
        [&](const std::vector<std::string>& words) {
          // fetch_add gives the count before adding: 0 for a run that is alone, 1 when another is
          // still inside.
          if (running.fetch_add(1) != 0) ++overlapped;
          auto answer = runWords(*platform, words);
          running.fetch_sub(1);
          return answer;
        },
        [&](std::function<void()> callback) { window.deliver(std::move(callback)); });
    // Holds both threads back until each can be let go, so that their submits come close together.
    std::atomic<bool> go{false};
    const auto ask = [&](std::string id) {
      while (!go) std::this_thread::yield();
      chain.submit({"block", id, "--for", "1h"}, [&answered, id](const CommandRun& answer) {
        EXPECT_EQ(answer.status, 0) << answer.err;
        // Needs no mutex: the callbacks run inside serveUntil, on the test's thread.
        answered.push_back(id);
      });
    };
    std::thread a(ask, "com.example.A");
    std::thread b(ask, "com.example.B");
    go = true;
    a.join();
    b.join();
    window.serveUntil(2);
  }
  EXPECT_EQ(overlapped, 0);
  EXPECT_THAT(blockedIds(preferences.vendor()),
              ::testing::ElementsAre("com.example.A", "com.example.B"));
  // Either thread may submit first, so the order of the answers is left open.
  EXPECT_THAT(answered, ::testing::UnorderedElementsAre("com.example.A", "com.example.B"));
}

TEST(CommandChain, RunsInTheOrderAskedAndFinishesWhatWasAskedBeforeItEnds) {
  std::vector<std::string> ran;
  std::mutex mu;
  WindowThread window;
  {
    CommandChain chain(
        [&](const std::vector<std::string>& words) {
          // The pause lets the 20 submits outrun the runs, so the destructor most likely starts
          // with actions still queued.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::lock_guard lock(mu);
          ran.push_back(words.front());
          return CommandRun{0, words.front(), ""};
        },
        [&](std::function<void()> callback) { window.deliver(std::move(callback)); });
    for (int i = 0; i < 20; ++i) chain.submit({std::to_string(i)}, nullptr);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], std::to_string(i));
  EXPECT_TRUE(window.callbacks.empty());  // no answer was asked for
}

}  // namespace
}  // namespace tey
