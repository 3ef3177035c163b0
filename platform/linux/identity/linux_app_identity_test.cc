#include "platform/linux/identity/linux_app_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using testing::ChildProcess;
using ::testing::ElementsAre;
using testing::TempDir;

std::string desktopFile(const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=Test\nExec=" + exec + "\n" + extra;
}

// Real processes (copies of sleep) identified against desktop files in a temporary XDG folder.
class LinuxAppIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    realSleeper_ = (dir_.path() / "opt/sleeper/sleeper-real").string();
    testing::copyExecutable("/bin/sleep", realSleeper_);
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_symlink(realSleeper_, dir_.path() / "bin/sleeper");
    // Found through PATH and the symlink, as a shell would start it.
    dir_.write("share/applications/org.example.Sleeper.desktop", desktopFile("sleeper %U"));
    dir_.write("share/applications/vendor/tool.desktop",
               desktopFile("env LANG=C " + realSleeper_, "TryExec=sleeper\n"));
    dir_.write("share/applications/com.example.Editor.desktop", desktopFile("/nonexistent/ed"));
    // Interpreters run many applications and are never taken as one.
    dir_.write("share/applications/org.example.Script.desktop", desktopFile("sh /opt/x.sh"));
    identifier_ = std::make_unique<LinuxAppIdentifier>(options());
  }

  LinuxIdentityOptions options() const {
    LinuxIdentityOptions options;
    options.dataDirs = {(dir_.path() / "share").string()};
    options.searchPath = {(dir_.path() / "bin").string()};
    return options;
  }

  std::unique_ptr<ChildProcess> sleeper() const {
    return std::make_unique<ChildProcess>(realSleeper_, std::vector<std::string>{"30"});
  }

  static std::vector<std::string> idsOf(const ProcessIdentity& identity) {
    std::vector<std::string> ids;
    for (const auto& app : identity.ids) {
      ids.push_back(app.id + " (" + std::string(idSourceName(app.source)) + ")");
    }
    return ids;
  }

  TempDir dir_;
  std::string realSleeper_;
  std::unique_ptr<LinuxAppIdentifier> identifier_;
};

TEST_F(LinuxAppIdentityTest, AProgramStartedFromAShellIsKnownByItsDesktopFiles) {
  const auto child = sleeper();
  const auto identity = identifier_->identify(child->pid());
  ASSERT_NE(identity, nullptr);
  const auto real = std::filesystem::canonical(realSleeper_).string();
  EXPECT_EQ(identity->executable, real);
  EXPECT_THAT(idsOf(*identity),
              ElementsAre("org.example.Sleeper (desktop-file)", "vendor-tool (desktop-file)",
                          "exe:" + real + " (executable)"));
  EXPECT_FALSE(identity->ownExecutable);
}

TEST_F(LinuxAppIdentityTest, AnswersFollowExecInstalledDesktopFilesAndTheProcessEnd) {
  // A shell that becomes the sleeper: the same process, another application.
  ChildProcess shell("/bin/sh", {"-c", "sleep 0.3; exec " + realSleeper_ + " 30"});
  const auto before = identifier_->identify(shell.pid());
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->ids.size(), 1u) << "a shell is known by its executable alone";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto after = identifier_->identify(shell.pid());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->ids.front().id, "org.example.Sleeper");

  // An application installed while the process runs counts within the index's check period;
  // so does its removal.
  const auto settle = [] { std::this_thread::sleep_for(DesktopIndex::kCheckEvery * 2); };
  dir_.write("share/applications/org.example.Later.desktop", desktopFile(realSleeper_));
  settle();
  const auto installed = identifier_->identify(shell.pid());
  EXPECT_THAT(idsOf(*installed), ::testing::Contains("org.example.Later (desktop-file)"));
  std::filesystem::remove(dir_.path() / "share/applications/org.example.Later.desktop");
  settle();
  EXPECT_THAT(idsOf(*identifier_->identify(shell.pid())),
              ::testing::Not(::testing::Contains("org.example.Later (desktop-file)")));

  const pid_t pid = shell.pid();
  shell.stop();
  EXPECT_EQ(identifier_->identify(pid), nullptr);
}

TEST_F(LinuxAppIdentityTest, TheFilterItselfIsItsOwnExecutable) {
  const auto self = identifier_->identify(static_cast<std::int32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(self->ownExecutable);
  EXPECT_EQ(identifier_->identify(0), nullptr);
  EXPECT_EQ(identifier_->identify(-1), nullptr);
}

// As root: processes moved into cgroups named as systemd, the desktops, Flatpak and snap name
// them, in a private subtree.
TEST_F(LinuxAppIdentityTest, ProcessesInApplicationUnitsAreKnownByTheirUnits) {
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  const std::string user = "user.slice/user-1000.slice/user@1000.service/app.slice/";
  struct Case {
    std::string place;
    std::optional<std::string> first;  // the strongest ID, before the desktop files'
    bool systemService = false;
    bool note = false;
  };
  const Case cases[] = {
      {user + "app-gnome-com.example.Editor-4242.scope", "com.example.Editor (app-unit)"},
      {user + R"(app-KDE-org.example.Sleeper@0123abcd.service)", "org.example.Sleeper (app-unit)"},
      // No application of that ID is installed: a made-up label gives nothing.
      {user + "app-gnome-com.example.Missing-1.scope", std::nullopt, false, true},
      {user + "snap.example.app-2a6b3c4d.scope", "example_app (snap)"},
      // A terminal tab's scope sits in the terminal's slice and is not the terminal.
      {user + "app-com.example.Editor.slice/vte-spawn-228ae109.scope", std::nullopt},
      {"user.slice/user-1000.slice/session-3.scope", std::nullopt},
      {"system.slice/tey-probe.service", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    const auto child = sleeper();
    ASSERT_TRUE(tree->move(child->pid(), c.place));
    const auto identity = identifier_->identify(child->pid());
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->cgroup, tree->pathOf(c.place));
    EXPECT_EQ(identity->systemService, c.systemService);
    EXPECT_EQ(!identity->notes.empty(), c.note);
    const auto ids = idsOf(*identity);
    if (c.first) {
      EXPECT_EQ(ids.front(), *c.first);
    } else {
      EXPECT_EQ(ids.front(), "org.example.Sleeper (desktop-file)");
    }
    EXPECT_EQ(ids.back(), "exe:" + identity->executable + " (executable)");
  }
}

TEST_F(LinuxAppIdentityTest, AMoveIntoAnotherUnitChangesTheAnswer) {
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  const auto child = sleeper();
  ASSERT_TRUE(tree->move(child->pid(), "user.slice/user-1000.slice/session-3.scope"));
  EXPECT_EQ(identifier_->identify(child->pid())->ids.front().id, "org.example.Sleeper");
  ASSERT_TRUE(tree->move(child->pid(),
                         "user.slice/user-1000.slice/user@1000.service/app.slice/"
                         "app-gnome-com.example.Editor-1.scope"));
  EXPECT_EQ(identifier_->identify(child->pid())->ids.front().id, "com.example.Editor");
}

}  // namespace
}  // namespace tey
