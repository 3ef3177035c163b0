// tey-filter-notify as a desktop session runs it: drops the filter publishes become
// notifications on a stand-in notification server, on a private session bus; a user hears only
// of their own processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/control/control_server.h"
#include "platform/linux/file_block_list_store.h"

namespace tey {
namespace {

using ::testing::HasSubstr;
using testing::SpawnedProgram;
using testing::TempDir;

class AllowAll final : public Authority {
 public:
  std::optional<std::string> refusal(const Peer&, std::string_view) override {
    return std::nullopt;
  }
};

TEST(NotifyProgram, DropsBecomeNotificationsForTheirOwnUserOnly) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an agent as another user";
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  dir.write("share/applications/org.example.Browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Example Browser\nIcon=web-browser\n"
            "Exec=/bin/true\n");
  auto started = ControlServer::start({(dir.path() / "run/control").string(),
                                       std::make_shared<AllowAll>(),
                                       std::make_shared<FileBlockListStore>(dir.path() / "b.plist"),
                                       std::make_shared<ManualTimeSource>(0.0),
                                       nullptr,
                                       {}});
  ASSERT_TRUE(started.ok());
  const auto server = std::move(started).value();

  // A session bus and a notification server for root, and another pair for nobody.
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  const auto session = [&](bool nobody) {
    std::vector<std::string> bus = {"dbus-daemon", "--session", "--nofork", "--nosyslog",
                                    "--print-address=1"};
    if (nobody) bus.insert(bus.begin(), asNobody.begin(), asNobody.end());
    return std::make_unique<SpawnedProgram>(dir.path().string(), bus);
  };
  const auto addressOf = [](const SpawnedProgram& bus) {
    EXPECT_TRUE(bus.waitFor("unix:", false)) << bus.err();
    return bus.out().substr(0, bus.out().find('\n'));
  };
  const auto rootBus = session(false);
  const auto nobodyBus = session(true);
  const std::string address = addressOf(*rootBus);
  const std::string nobodyAddress = addressOf(*nobodyBus);
  SpawnedProgram notifications(dir.path().string(), {DBUS_STUB, "notifications", address});
  std::vector<std::string> nobodyStub = asNobody;
  nobodyStub.insert(nobodyStub.end(), {DBUS_STUB, "notifications", nobodyAddress});
  SpawnedProgram nobodyNotifications(dir.path().string(), nobodyStub);
  ASSERT_TRUE(notifications.waitFor("ready", false)) << notifications.err();
  ASSERT_TRUE(nobodyNotifications.waitFor("ready", false)) << nobodyNotifications.err();

  const auto share = (dir.path() / "share").string();
  const std::vector<std::string> env = {"XDG_DATA_DIRS=" + share, "XDG_DATA_HOME=" + share,
                                        "TZ=UTC"};
  const std::vector<std::string> agentArgs = {
      TEY_FILTER_NOTIFY, "--control", (dir.path() / "run/control").string(), "--bus", address};
  SpawnedProgram agent(dir.path().string(), agentArgs, {"", env});
  // The same agent as nobody: root's processes are none of its business.
  std::vector<std::string> nobodyArgs = asNobody;
  nobodyArgs.insert(nobodyArgs.end(), agentArgs.begin(), agentArgs.end() - 1);
  nobodyArgs.push_back(nobodyAddress);
  SpawnedProgram nobody(dir.path().string(), nobodyArgs, {"", env});

  // Both agents listening, then the drops of this (root's) process.
  for (int i = 0; i < 200 && server->listeners() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(server->listeners(), 2u) << agent.err() << nobody.err();
  const WallTime until = wallTimeFromSeconds(1.9e9);  // 2030-03-17 17:46 UTC
  server->publish("org.example.Browser", ::getpid(), until);
  ASSERT_TRUE(notifications.waitFor(
      "notify web-browser|Example Browser is blocked until 2030-03-17 17:46", false))
      << notifications.out() << agent.err();
  // The end is years away: its date is shown. More drops of the same application within 30 s:
  // no more notifications. Another one, a program known by its path: one, with its file name.
  for (int i = 0; i < 5; ++i) server->publish("org.example.Browser", ::getpid(), until);
  server->publish("exe:/opt/other", ::getpid(), std::nullopt);
  ASSERT_TRUE(notifications.waitFor("notify |other is blocked", false));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(testing::countOf(notifications.out(), "notify "), 2) << notifications.out();
  EXPECT_EQ(testing::countOf(nobodyNotifications.out(), "notify "), 0) << nobodyNotifications.out();
}

}  // namespace
}  // namespace tey
