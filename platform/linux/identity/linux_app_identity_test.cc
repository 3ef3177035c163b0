#include "platform/linux/identity/linux_app_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/identity/linux_process_layer.h"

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

// What is kept of many processes holds no descriptor: the filter keeps every process that
// connects, and a descriptor each ran it out of them on busy machines.
TEST_F(LinuxAppIdentityTest, KeptProcessesHoldNoOpenFiles) {
  const auto openFiles = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 20; ++i) children.push_back(sleeper());
  const auto before = openFiles();
  for (const auto& child : children) ASSERT_NE(identifier_->identify(child->pid()), nullptr);
  for (const auto& child : children) ASSERT_NE(identifier_->identify(child->pid()), nullptr);
  EXPECT_EQ(openFiles(), before);
}

// What is kept of a program follows its file: a new process of the same file is known without
// a read of it, while a file replaced at its path (by a rename, or rewritten in place), a copy
// elsewhere, an install and a script changed under its interpreter are each found afresh.
TEST_F(LinuxAppIdentityTest, WhatIsKeptOfAProgramFollowsItsFile) {
  namespace fs = std::filesystem;
  using ::testing::Contains;
  using ::testing::Not;
  const auto run = [](const std::string& program, std::vector<std::string> arguments) {
    auto child = std::make_unique<ChildProcess>(program, arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past its exec
    return child;
  };
  const auto idsNow = [&](const ChildProcess& child) {
    const auto identity = identifier_->identify(child.pid());
    return identity ? idsOf(*identity) : std::vector<std::string>{};
  };
  const auto knows = [&](const ChildProcess& child) {
    return identifier_->knowsProgramOf(child.pid());
  };
  const std::string installedCopy = "org.example.Sleeper (copy)";
  // A program of its own (a build ID of its own), which no desktop file names.
  const auto app = (dir_.path() / "home/app").string();
  testing::copyExecutable("/bin/sleep", app);
  {
    const auto first = run(app, {"30"});
    EXPECT_FALSE(knows(*first)) << "never seen";
    EXPECT_THAT(idsNow(*first), Not(Contains(installedCopy)));
    EXPECT_TRUE(knows(*first));
    const auto second = run(app, {"30"});
    EXPECT_TRUE(knows(*second)) << "a new process of a file identified before";
  }
  {
    SCOPED_TRACE("replaced by a rename over it, as an update does");
    const auto update = app + ".new";
    fs::copy_file(realSleeper_, update);  // byte for byte the installed program
    fs::rename(update, app);
    const auto child = run(app, {"30"});
    EXPECT_FALSE(knows(*child));
    EXPECT_THAT(idsNow(*child), Contains(installedCopy));
  }
  {
    SCOPED_TRACE("rewritten in place: the same inode, a new change time");
    const auto other = (dir_.path() / "home/other").string();
    testing::copyExecutable("/bin/sleep", other);
    std::ifstream in(other, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    struct stat before {};
    ASSERT_EQ(::stat(app.c_str(), &before), 0);
    std::ofstream(app, std::ios::binary | std::ios::trunc) << bytes;
    struct stat after {};
    ASSERT_EQ(::stat(app.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino);
    const auto child = run(app, {"30"});
    EXPECT_FALSE(knows(*child));
    EXPECT_THAT(idsNow(*child), Not(Contains(installedCopy)));
  }
  {
    SCOPED_TRACE("a copy elsewhere of a program known already");
    const auto original = run(realSleeper_, {"30"});
    idsNow(*original);
    const auto copy = (dir_.path() / "home/copied").string();
    fs::copy_file(realSleeper_, copy);
    const auto child = run(copy, {"30"});
    EXPECT_FALSE(knows(*child));
    EXPECT_THAT(idsNow(*child), Contains(installedCopy));
  }
  {
    SCOPED_TRACE("an install");
    const auto child = run(app, {"30"});
    idsNow(*child);
    ASSERT_TRUE(knows(*child));
    dir_.write("share/applications/org.example.App.desktop", desktopFile(app));
    std::this_thread::sleep_for(DesktopIndex::kCheckEvery * 2);
    EXPECT_FALSE(knows(*child)) << "known against an index that has changed";
    EXPECT_THAT(idsNow(*child), Contains("org.example.App (desktop-file)"));
  }
  {
    SCOPED_TRACE("a script changed under its interpreter");
    const std::string installed = "#!/bin/sh\nsleep \"$@\"\n";
    const auto tool = dir_.write("opt/tool/tool.sh", installed).string();
    fs::permissions(tool, fs::perms::owner_all);
    dir_.write("share/applications/org.example.Tool.desktop", desktopFile(tool));
    std::this_thread::sleep_for(DesktopIndex::kCheckEvery * 2);
    // Its sleep outlives the shell a while: a short one.
    const auto script = dir_.write("home/run.sh", installed + "# mine\n").string();
    {
      const auto child = run("/bin/sh", {script, "2"});
      EXPECT_THAT(idsNow(*child), Not(Contains("org.example.Tool (script)")));
    }
    dir_.write("home/run.sh", installed);  // now a copy of the installed script
    const auto child = run("/bin/sh", {script, "2"});
    EXPECT_TRUE(knows(*child)) << "the interpreter is the same program";
    EXPECT_THAT(idsNow(*child), Contains("org.example.Tool (script)"));
  }
}

// An AppImage extracted and run (the runtime sets APPIMAGE and APPDIR): its one desktop file
// and its image name it. The environment is read only where such a program can lie, outside
// the system's folders: a system program told the same is not taken for one.
TEST_F(LinuxAppIdentityTest, AnAppImageIsKnownByItsDesktopFileAndImage) {
  const auto appDir = (dir_.path() / "tmp/appimage_extracted_1/squashfs-root").string();
  const auto program = appDir + "/usr/bin/player";
  testing::copyExecutable("/bin/sleep", program);
  dir_.write("tmp/appimage_extracted_1/squashfs-root/org.example.Player.desktop",
             desktopFile("player"));
  const std::string image = "/home/someone/Player.AppImage";
  ChildProcess child("/usr/bin/env", {"APPIMAGE=" + image, "APPDIR=" + appDir, program, "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past env's exec
  const auto identity = identifier_->identify(child.pid());
  ASSERT_NE(identity, nullptr);
  const std::vector<std::string> expected = {"org.example.Player (appimage)",
                                             "appimage:" + image + " (appimage)"};
  EXPECT_THAT(idsOf(*identity), ::testing::IsSupersetOf(expected));

  ChildProcess system("/usr/bin/env",
                      {"APPIMAGE=" + image, "APPDIR=/usr/bin", "/usr/bin/sleep", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto plain = identifier_->identify(system.pid());
  ASSERT_NE(plain, nullptr);
  EXPECT_THAT(idsOf(*plain),
              ::testing::Not(::testing::Contains("appimage:" + image + " (appimage)")));
}

// This blocker's own IDs exempt a process: a desktop file or a bundle any user could have
// written gives none; the same desktop file in root's folders does.
TEST_F(LinuxAppIdentityTest, TheBlockersOwnIdIsNotTakenFromAUsersFiles) {
  const auto has = [](const ProcessIdentity& identity, const std::string& id) {
    return std::any_of(identity.ids.begin(), identity.ids.end(),
                       [&](const AppId& app) { return app.id == id; });
  };
  dir_.write("share/applications/com.pelmo.tey.Spoof.desktop", desktopFile(realSleeper_));
  const auto spoofer = std::make_unique<LinuxAppIdentifier>(options());
  const auto child = sleeper();
  const auto fromTmp = spoofer->identify(child->pid());
  ASSERT_NE(fromTmp, nullptr);
  EXPECT_FALSE(has(*fromTmp, "com.pelmo.tey.Spoof"));
  EXPECT_TRUE(has(*fromTmp, "org.example.Sleeper")) << "other IDs of the same folder count";

  // A bundle of the user's naming itself as ours.
  const auto bundled = (dir_.path() / "Apps/T.app/Contents/MacOS/T").string();
  testing::copyExecutable("/bin/sleep", bundled);
  dir_.write("Apps/T.app/Contents/Info.plist", testing::infoPlist("com.pelmo.tey.T"));
  ChildProcess t(bundled, {"30"});
  const auto bundle = identifier_->identify(t.pid());
  ASSERT_NE(bundle, nullptr);
  EXPECT_FALSE(has(*bundle, "com.pelmo.tey.T"));
  EXPECT_THAT(bundle->notes, ::testing::Contains(::testing::HasSubstr(
                                 "names com.pelmo.tey.T, this blocker's own, from a file an "
                                 "ordinary user could have written; not taken")));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders only root may write";
  TempDir system("/run");
  std::filesystem::permissions(system.path(), std::filesystem::perms(0755));
  system.write("share/applications/com.pelmo.tey.Spoof.desktop", desktopFile(realSleeper_));
  auto systemOptions = options();
  systemOptions.dataDirs = {(system.path() / "share").string()};
  // An installed desktop file for a program the user could have written: the image earns
  // nothing.
  const auto usersProgram = LinuxAppIdentifier(systemOptions).identify(child->pid());
  ASSERT_NE(usersProgram, nullptr);
  EXPECT_FALSE(has(*usersProgram, "com.pelmo.tey.Spoof"));
  EXPECT_THAT(usersProgram->notes, ::testing::Contains(::testing::HasSubstr("not exempt")));

  const auto installedProgram = (system.path() / "bin/spoof-sleeper").string();
  testing::copyExecutable("/bin/sleep", installedProgram);
  std::filesystem::permissions(system.path() / "bin", std::filesystem::perms(0755));
  system.write("share/applications/com.pelmo.tey.Spoof.desktop", desktopFile(installedProgram));
  ChildProcess ours(installedProgram, {"30"});
  const auto installed = LinuxAppIdentifier(systemOptions).identify(ours.pid());
  ASSERT_NE(installed, nullptr);
  EXPECT_TRUE(has(*installed, "com.pelmo.tey.Spoof"));
}

// A process of another user: forked, its uids set, then the program run.
class UsersProcess {
 public:
  UsersProcess(uid_t uid, const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
      ::execv(program.c_str(), argv.data());
      ::_exit(98);
    }
    // Identified once it runs the program, not while it is still this test's fork.
    const auto target = std::filesystem::canonical(program).string();
    for (int i = 0; i < 200 && executableOf(pid_) != target; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~UsersProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  UsersProcess(const UsersProcess&) = delete;
  UsersProcess& operator=(const UsersProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// What a user's bundle teaches (the build IDs of its programs) names only that user's copies
// of them: not another user's copies, not root's, and never the installed program it copied.
// A program found in several bundles carries every one's ID.
TEST_F(LinuxAppIdentityTest, ABundleOfAUsersTeachesOnlyThatUser) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  const uid_t alice = 60431;
  const uid_t bob = 60432;
  fs::permissions(dir_.path(), fs::perms(0755));
  const auto home = [&](const char* name, uid_t uid) {
    const auto folder = dir_.path() / "home" / name;
    fs::create_directories(folder);
    fs::permissions(dir_.path() / "home", fs::perms(0755));
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
    return folder;
  };
  const auto aliceHome = home("alice", alice);
  const auto bobHome = home("bob", bob);
  // Byte-identical copies of the installed sleep: its build ID.
  const std::string installed = fs::canonical("/bin/sleep").string();
  const auto copy = [&](const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(installed, to);
    fs::permissions(to, fs::perms(0755));
    return to.string();
  };
  const auto bundleOf = [&](const fs::path& app, const std::string& id) {
    fs::create_directories(app / "Contents");
    std::ofstream(app / "Contents/Info.plist") << testing::infoPlist(id);
    return copy(app / "Contents/MacOS/tool");
  };
  const auto evil = bundleOf(aliceHome / "Evil.app", "com.example.Evil");
  const auto aliceCopy = copy(aliceHome / "bin/tool");
  const auto bobCopy = copy(bobHome / "bin/tool");
  const auto idsNow = [&](pid_t pid) {
    const auto identity = identifier_->identifyAfresh(pid);
    return identity ? idsOf(*identity) : std::vector<std::string>{"(gone)"};
  };
  using ::testing::Contains;
  using ::testing::Not;
  {
    const UsersProcess run(alice, evil, {"30"});
    ASSERT_THAT(idsNow(run.pid()), Contains("com.example.Evil (bundle)"));
  }
  struct Case {
    const char* what;
    uid_t uid;
    std::string program;
    bool named;
  };
  const std::vector<Case> cases = {
      {"her own copy", alice, aliceCopy, true},
      {"another user's copy", bob, bobCopy, false},
      {"her copy run by another user", bob, aliceCopy, false},
      {"the installed program, run by her", alice, installed, false},
      {"the installed program, run by root", 0, installed, false},
      {"her copy run by root", 0, aliceCopy, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UsersProcess run(c.uid, c.program, {"30"});
    if (c.named) {
      EXPECT_THAT(idsNow(run.pid()), Contains("com.example.Evil (copy)"));
    } else {
      EXPECT_THAT(idsNow(run.pid()), Not(Contains("com.example.Evil (copy)")));
    }
  }

  // A second bundle of hers with the same program adds its ID; the first one's stays, and
  // running the first again takes nothing away.
  const auto other = bundleOf(aliceHome / "Other.app", "com.example.Other");
  for (const auto& program : {other, evil}) {
    const UsersProcess run(alice, program, {"30"});
    ASSERT_THAT(idsNow(run.pid()), Not(Contains("(gone)")));
    const UsersProcess mine(alice, aliceCopy, {"30"});
    EXPECT_THAT(idsNow(mine.pid()),
                ::testing::IsSupersetOf({"com.example.Evil (copy)", "com.example.Other (copy)"}));
  }

  // A bundle out of every user's reach names every copy, as an install does; the installed
  // program it came from too, since no user could have put it there.
  TempDir system("/run");
  fs::permissions(system.path(), fs::perms(0755));
  const auto rootBundle = bundleOf(system.path() / "Apps/Tool.app", "com.example.Tool");
  for (const auto& dir :
       {system.path() / "Apps", system.path() / "Apps/Tool.app",
        system.path() / "Apps/Tool.app/Contents", system.path() / "Apps/Tool.app/Contents/MacOS"}) {
    fs::permissions(dir, fs::perms(0755));
  }
  {
    const UsersProcess run(0, rootBundle, {"30"});
    ASSERT_THAT(idsNow(run.pid()), Contains("com.example.Tool (bundle)"));
  }
  const UsersProcess bobs(bob, bobCopy, {"30"});
  EXPECT_THAT(idsNow(bobs.pid()), Contains("com.example.Tool (copy)"));
  EXPECT_THAT(idsNow(bobs.pid()), Not(Contains("com.example.Evil (copy)")));
}

// A desktop file in a user's home names programs for her processes alone, and never an
// installed program, which keeps its own identity for her too.
TEST_F(LinuxAppIdentityTest, ADesktopFileInAHomeSpeaksForItsUserAlone) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other users";
  const uid_t alice = 60433;
  const uid_t bob = 60434;
  fs::permissions(dir_.path(), fs::perms(0755));
  const auto aliceHome = dir_.path() / "users/alice";
  fs::create_directories(aliceHome);
  fs::permissions(dir_.path() / "users", fs::perms(0755));
  fs::permissions(aliceHome, fs::perms(0755));
  ASSERT_EQ(::chown(aliceHome.c_str(), alice, alice), 0);
  const auto app = (aliceHome / "bin/app").string();
  testing::copyExecutable("/bin/sleep", app);
  fs::permissions(app, fs::perms(0755));
  fs::permissions(aliceHome / "bin", fs::perms(0755));
  const std::string installed = fs::canonical("/bin/sleep").string();
  const auto aliceShare = aliceHome / ".local/share";
  std::ofstream(dir_.write("users/alice/.local/share/applications/org.example.Hers.desktop", ""))
      << desktopFile(app);
  std::ofstream(dir_.write("users/alice/.local/share/applications/org.example.Sleep.desktop", ""))
      << desktopFile(installed);
  // Her copy of a desktop file everyone has takes nothing from the others.
  std::ofstream(dir_.write("users/alice/.local/share/applications/org.example.Sleeper.desktop", ""))
      << desktopFile(realSleeper_);
  fs::permissions(realSleeper_, fs::perms(0755));
  for (auto at = fs::path(realSleeper_).parent_path(); at != dir_.path(); at = at.parent_path()) {
    fs::permissions(at, fs::perms(0755));
  }
  // Byte-identical copies of her program: known by its build ID.
  const auto aliceCopy = (aliceHome / "copy").string();
  const auto bobCopy = (dir_.path() / "users/bob-copy").string();
  for (const auto& to : {aliceCopy, bobCopy}) {
    fs::copy_file(app, to);
    fs::permissions(to, fs::perms(0755));
  }
  auto options = this->options();
  options.dataDirs.insert(options.dataDirs.begin(), aliceShare.string());
  const LinuxAppIdentifier identifier(options);

  struct Case {
    const char* what;
    uid_t uid;
    std::string program;
    std::string id;
    bool named;
  };
  const std::vector<Case> cases = {
      {"her program", alice, app, "org.example.Hers (desktop-file)", true},
      {"her program's copy", alice, aliceCopy, "org.example.Hers (copy)", true},
      {"her program run by another user", bob, app, "org.example.Hers (desktop-file)", false},
      {"her program run by root", 0, app, "org.example.Hers (desktop-file)", false},
      {"a copy of it by another user", bob, bobCopy, "org.example.Hers (copy)", false},
      {"the installed program, run by her", alice, installed, "org.example.Sleep (desktop-file)",
       false},
      {"the installed program, run by root", 0, installed, "org.example.Sleep (desktop-file)",
       false},
      {"everyone's application, run by another user", bob, realSleeper_,
       "org.example.Sleeper (desktop-file)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UsersProcess run(c.uid, c.program, {"30"});
    const auto identity = identifier.identifyAfresh(run.pid());
    ASSERT_NE(identity, nullptr);
    if (c.named) {
      EXPECT_THAT(idsOf(*identity), ::testing::Contains(c.id));
    } else {
      EXPECT_THAT(idsOf(*identity), ::testing::Not(::testing::Contains(c.id)));
    }
  }
}

// An installed program is known wherever it lies and however it is started: a copy (with a
// byte appended or not), a hard link, an image in memory (memfd), through the dynamic loader,
// and an installed script's copy run by its interpreter.
TEST_F(LinuxAppIdentityTest, AnInstalledProgramIsKnownWhereverItRuns) {
  namespace fs = std::filesystem;
  const auto script = dir_.write("opt/tool/tool.sh", "#!/bin/sh\nsleep \"$@\"\n").string();
  fs::permissions(script, fs::perms::owner_all);
  dir_.write("share/applications/org.example.Tool.desktop", desktopFile(script));
  const auto identifier = std::make_unique<LinuxAppIdentifier>(options());

  // As a user copies: every byte the same.
  const auto copyOf = [&](const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(realSleeper_, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  };
  const auto copy = copyOf((dir_.path() / "home/copy").string());
  const auto grown = copyOf((dir_.path() / "home/grown").string());
  std::ofstream(grown, std::ios::app) << '\n';
  const auto link = (dir_.path() / "opt/sleeper/linked").string();
  fs::create_hard_link(realSleeper_, link);
  const auto scriptCopy = (dir_.path() / "home/tool-copy.sh").string();
  fs::copy_file(script, scriptCopy);

  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"a copy", copy, {"30"}, "org.example.Sleeper (copy)"},
      {"a copy with a byte appended", grown, {"30"}, "org.example.Sleeper (copy)"},
      {"a hard link", link, {"30"}, "org.example.Sleeper (copy)"},
      {"a copy through the loader",
       "/lib64/ld-linux-x86-64.so.2",
       {copy, "30"},
       "org.example.Sleeper (loader)"},
      {"a script's copy", "/bin/sh", {scriptCopy, "30"}, "org.example.Tool (script)"},
  };
  if (!fs::exists("/lib64/ld-linux-x86-64.so.2")) cases.erase(cases.begin() + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess child(c.program, c.arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past its exec
    const auto identity = identifier->identify(child.pid());
    ASSERT_NE(identity, nullptr);
    EXPECT_THAT(idsOf(*identity), ::testing::Contains(c.expected));
  }

  // From memory: a memfd holding the program, run through its descriptor.
  const pid_t child = ::fork();
  if (child == 0) {
    const int memory = ::memfd_create("sleeper", 0);
    std::ifstream in(realSleeper_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (::write(memory, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ::_exit(3);
    }
    char* const argv[] = {const_cast<char*>("sleeper"), const_cast<char*>("30"), nullptr};
    ::fexecve(memory, argv, environ);
    ::_exit(4);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto identity = identifier->identify(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_NE(identity, nullptr);
  EXPECT_THAT(idsOf(*identity), ::testing::Contains("org.example.Sleeper (copy)"));
}

// A process started as uid (root when 0) with only env for its environment; from a memfd
// holding the program when fromMemory. Killed and reaped when the handle goes.
class Started {
 public:
  Started(const std::string& program, std::vector<std::string> argv, std::vector<std::string> env,
          uid_t uid = 0, bool fromMemory = false) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bytes;
    if (fromMemory) {
      std::ifstream in(program, std::ios::binary);
      bytes.assign((std::istreambuf_iterator<char>(in)), {});
    }
    pid_ = ::fork();
    if (pid_ != 0) {
      // Until it has left this program's image for its own.
      const auto self = std::filesystem::read_symlink("/proc/self/exe");
      const auto exe = "/proc/" + std::to_string(pid_) + "/exe";
      for (int i = 0; i < 200; ++i) {
        std::error_code error;
        const auto now = std::filesystem::read_symlink(exe, error);
        if (!error && now != self) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    int memory = -1;
    if (fromMemory) {
      memory = ::memfd_create("interpreter", 0);
      if (::write(memory, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ::_exit(3);
      }
    }
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(5);
    }
    if (fromMemory) {
      ::fexecve(memory, args.data(), envp.data());
    } else {
      ::execve(program.c_str(), args.data(), envp.data());
    }
    ::_exit(4);
  }
  ~Started() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// An installed script is its application however its interpreter is named, started or
// carried: a versioned name, the loader, a runner module (by -m or as a file), perl -S with
// the script's folder in the process's PATH, a user's copy of the interpreter, a memfd.
TEST_F(LinuxAppIdentityTest, AnInterpretersScriptIsReadFromEveryForm) {
  namespace fs = std::filesystem;
  const auto python = std::string("/usr/bin/python3.11");
  const auto perl = std::string("/usr/bin/perl5.36.0");
  const auto loader = std::string("/lib64/ld-linux-x86-64.so.2");
  const auto profiler = std::string("/usr/lib/python3.11/cProfile.py");
  for (const auto& needed : {python, perl, loader, profiler}) {
    if (!fs::exists(needed)) GTEST_SKIP() << "needs " << needed;
  }
  const auto py = dir_.write("opt/pytool/tool.py", "import time\ntime.sleep(30)\n").string();
  const auto pl = dir_.write("opt/pltool/tool.pl", "sleep 30;\n").string();
  fs::permissions(py, fs::perms(0755));
  fs::permissions(pl, fs::perms(0755));
  dir_.write("share/applications/org.example.Py.desktop", desktopFile(py));
  dir_.write("share/applications/org.example.Pl.desktop", desktopFile(pl));
  const auto identifier = std::make_unique<LinuxAppIdentifier>(options());
  const auto copy = (dir_.path() / "home/mine").string();
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(python, copy);  // byte for byte: the installed interpreter's build ID

  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool fromMemory;
    std::string expected;
  };
  const std::string pyId = "org.example.Py (script)";
  const std::string plId = "org.example.Pl (script)";
  const Case cases[] = {
      {"a versioned perl", perl, {"perl5.36.0", pl}, {}, false, plId},
      {"a versioned python", python, {"python3.11", py}, {}, false, pyId},
      {"the loader running python", loader, {"ld.so", python, py}, {}, false, pyId},
      {"python -m cProfile", python, {"python3", "-m", "cProfile", py}, {}, false, pyId},
      {"python -m profile", python, {"python3", "-m", "profile", py}, {}, false, pyId},
      {"python -m trace", python, {"python3", "-m", "trace", "--count", py}, {}, false, pyId},
      {"cProfile.py as a file",
       python,
       {"python3", profiler, "-o", "/dev/null", py},
       {},
       false,
       pyId},
      {"perl -S from PATH",
       perl,
       {"perl", "-S", "tool.pl"},
       {"PATH=" + fs::path(pl).parent_path().string() + ":/usr/bin"},
       false,
       plId},
      {"a user's copy of python", copy, {"python3", py}, {}, false, pyId},
      {"python from a memfd", python, {"python3", py}, {}, true, pyId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started child(c.program, c.argv, c.env, 0, c.fromMemory);
    const auto identity = identifier->identify(child.pid());
    ASSERT_NE(identity, nullptr);
    EXPECT_THAT(idsOf(*identity), ::testing::Contains(c.expected));
  }
}

// A user's library preloaded (or loaded for audit) into an installed program makes that
// process the user's own writing; a library of the system's does not.
TEST_F(LinuxAppIdentityTest, AUsersPreloadedLibraryMakesTheProcessTheirs) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string library = "/lib/x86_64-linux-gnu/libdl.so.2";
  if (!fs::exists(library) || !fs::exists("/usr/bin/sleep")) GTEST_SKIP() << "needs " << library;
  constexpr uid_t kUser = 65534;
  TempDir home;
  fs::permissions(home.path(), fs::perms(0755));
  const auto usersLibrary = (home.path() / "libmine.so").string();
  fs::copy_file(library, usersLibrary);
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);
  ASSERT_EQ(::chown(usersLibrary.c_str(), kUser, kUser), 0);

  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool usersOwn;
  };
  const Case cases[] = {
      {"no preload", {}, false},
      {"the system's library", {"LD_PRELOAD=" + library}, false},
      {"the user's library", {"LD_PRELOAD=" + usersLibrary}, true},
      {"the user's library after another", {"LD_PRELOAD=" + library + " " + usersLibrary}, true},
      {"the user's audit library", {"LD_AUDIT=" + usersLibrary}, true},
      {"by name from the user's folder",
       {"LD_PRELOAD=libmine.so", "LD_LIBRARY_PATH=" + home.path().string()},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Started child("/usr/bin/sleep", {"sleep", "30"}, c.env, kUser);
    const auto identity = identifier_->identify(child.pid());
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->uid, kUser);
    EXPECT_EQ(identity->userWritable, c.usersOwn);
    EXPECT_EQ(std::count(identity->notes.begin(), identity->notes.end(),
                         "a library its user could have written is preloaded into it"),
              c.usersOwn ? 1 : 0);
  }
}

TEST_F(LinuxAppIdentityTest, TheFilterItselfIsItsOwnExecutable) {
  const auto self = identifier_->identify(static_cast<std::int32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  // ThreadSanitizer maps a deleted file of its own in /tmp: such a build is never exempt.
  bool mapsAUsersFile = false;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" (deleted)") != std::string::npos) mapsAUsersFile = true;
  }
  EXPECT_EQ(self->ownExecutable, !mapsAUsersFile);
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

// Real Debian applications' shapes, each rebuilt from copies of small programs: what a desktop
// file names is not what runs, yet a program started from a shell counts as its application.
class AppShapesCensusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = dir_.path().string();
    // chromium: a wrapper that execs the real binary through its own variables.
    program("/bin/sleep", "lib/browser/browser");
    script("bin/browser", "#!/bin/sh\nAPPNAME=browser\nLIBDIR=" + root +
                              "/lib/$APPNAME\nexec $LIBDIR/$APPNAME \"$@\"\n");
    app("org.example.Browser", "browser %U");
    // thunderbird: a launcher whose exec the index cannot read; the package says whose the
    // binary is. The suite ships two applications and says nothing of its program.
    program("/bin/sleep", "lib/mail/mail-bin");
    script("bin/mail", "#!/bin/sh\nexec \"$(dirname \"$0\")/../lib/mail/mail-bin\" \"$@\"\n");
    app("org.example.Mail", root + "/bin/mail");
    dir_.write("dpkg/example-mail:amd64.list",
               "/.\n" + root + "/bin/mail\n" + root + "/lib/mail\n" + root +
                   "/lib/mail/mail-bin\n" + root +
                   "/share/applications/org.example.Mail.desktop\n");
    program("/bin/sleep", "lib/suite/suite-bin");
    app("org.example.Writer", "writer");
    app("org.example.Sheets", "sheets");
    dir_.write("dpkg/example-suite.list", root + "/lib/suite/suite-bin\n" + root +
                                              "/share/applications/org.example.Writer.desktop\n" +
                                              root +
                                              "/share/applications/org.example.Sheets.desktop\n");
    // remmina: Exec names a wrapper that runs the program without exec; the actions name it.
    program("/bin/sleep", "bin/remote");
    script("bin/remote-wrapper", "#!/bin/sh\n\"$REMOTE\" \"$@\"\n");
    app("org.example.Remote", "remote-wrapper %U",
        "Actions=New;\n[Desktop Action New]\nName=New\nExec=" + root + "/bin/remote --new\n");
    // deluge, gpodder: a script run by an interpreter, which may set its title to its name.
    script("bin/feeds", "#!/usr/bin/perl\n$0 = $ARGV[0] if @ARGV; sleep 30;\n");
    app("org.example.Feeds", "feeds");
    // epiphany, liferea: the networking done by a helper child with a library's executable.
    program("/bin/dash", "bin/web");
    program("/bin/sleep", "lib/webkit/NetworkProcess");
    app("org.example.Web", "web");

    LinuxIdentityOptions options;
    options.dataDirs = {root + "/share"};
    options.searchPath = {root + "/bin"};
    options.packages = std::make_shared<DpkgDatabase>(root + "/dpkg");
    identifier_ = std::make_unique<LinuxAppIdentifier>(options);
  }

  void program(const std::string& from, const std::string& to) const {
    testing::copyExecutable(from, (dir_.path() / to).string());
  }
  void script(const std::string& to, const std::string& text) const {
    std::filesystem::permissions(dir_.write(to, text), std::filesystem::perms::owner_all);
  }
  void app(const std::string& id, const std::string& exec, const std::string& extra = "") const {
    dir_.write("share/applications/" + id + ".desktop", desktopFile(exec, extra));
  }
  std::string at(const std::string& relative) const {
    return std::filesystem::weakly_canonical(dir_.path() / relative).string();
  }

  // The process's IDs once it runs `executable` (a wrapper execs it a moment after the start).
  std::vector<std::string> idsOnceItRuns(pid_t pid, const std::string& executable) const {
    // Until the exec has set the command line too: an interpreter is known by it.
    const auto running = [&] {
      std::ifstream commandLine("/proc/" + std::to_string(pid) + "/cmdline");
      return executableOf(pid) == executable && commandLine.get() != EOF;
    };
    for (int i = 0; i < 200 && !running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto identity = identifier_->identify(pid);
    if (!identity) return {"(gone)"};
    std::vector<std::string> ids;
    for (const auto& app : identity->ids) {
      if (app.source != IdSource::executable) ids.push_back(app.id + " " + idSourceText(app));
    }
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<LinuxAppIdentifier> identifier_;
};

TEST_F(AppShapesCensusTest, EachShapeStartedFromAShellCarriesItsDesktopId) {
  const std::string perl = std::filesystem::canonical("/usr/bin/perl").string();
  struct Case {
    const char* shape;
    std::vector<std::string> argv;  // as typed in a shell
    std::string runs;               // the executable once started
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"wrapper",
       {at("bin/browser"), "30"},
       at("lib/browser/browser"),
       {"org.example.Browser wrapper"}},
      {"package",
       {at("lib/mail/mail-bin"), "30"},
       at("lib/mail/mail-bin"),
       {"org.example.Mail package"}},
      {"a package of two applications",
       {at("lib/suite/suite-bin"), "30"},
       at("lib/suite/suite-bin"),
       {}},
      {"desktop action",
       {at("bin/remote"), "30"},
       at("bin/remote"),
       {"org.example.Remote desktop-file"}},
      {"interpreted script", {at("bin/feeds")}, perl, {"org.example.Feeds script"}},
      {"interpreted script with a title",
       {at("bin/feeds"), "feeds"},
       perl,
       {"org.example.Feeds script"}},
      {"script by a relative path", {perl, "./bin/feeds"}, perl, {"org.example.Feeds script"}},
  };
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    ChildProcess child(c.argv.front(), {c.argv.begin() + 1, c.argv.end()});
    EXPECT_EQ(idsOnceItRuns(child.pid(), c.runs), c.ids);
  }
  std::filesystem::current_path(cwd);
}

TEST_F(AppShapesCensusTest, AHelperChildCountsAsItsApplicationWhileItsParentLives) {
  ChildProcess web(at("bin/web"), {"-c", at("lib/webkit/NetworkProcess") + " 30 & wait"});
  pid_t helper = 0;
  for (int i = 0; i < 200 && helper == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (executableOf(pid) == at("lib/webkit/NetworkProcess")) helper = pid;
    }
  }
  ASSERT_NE(helper, 0);
  EXPECT_THAT(idsOnceItRuns(web.pid(), at("bin/web")), ElementsAre("org.example.Web desktop-file"));
  EXPECT_THAT(idsOnceItRuns(helper, at("lib/webkit/NetworkProcess")),
              ElementsAre("org.example.Web parent:" + std::to_string(web.pid())));

  // The parent gone, the helper is reparented and carries nothing of it, cached or not.
  web.stop();
  for (int i = 0; i < 200 && ::kill(helper, 0) == 0; ++i) {
    const auto ids = idsOnceItRuns(helper, at("lib/webkit/NetworkProcess"));
    if (ids.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(idsOnceItRuns(helper, at("lib/webkit/NetworkProcess")), ::testing::IsEmpty());
  ::kill(helper, SIGKILL);
}

// As root: a command in a terminal tab's own scope does not count as the terminal.
TEST_F(AppShapesCensusTest, AChildInAnotherCgroupInheritsNothing) {
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  const std::string app = "user.slice/user-1000.slice/user@1000.service/app.slice/";
  ChildProcess web(at("bin/web"), {"-c", "read x"});
  ASSERT_TRUE(tree->move(web.pid(), app + "app-org.example.Web.slice/web.scope"));
  ChildProcess inTab(at("lib/webkit/NetworkProcess"), {"30"});
  // Not its child by birth; a sibling tab is the same test: only the cgroup decides.
  ASSERT_TRUE(tree->move(inTab.pid(), app + "app-org.example.Web.slice/vte-spawn-1.scope"));
  EXPECT_THAT(idsOnceItRuns(inTab.pid(), at("lib/webkit/NetworkProcess")), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tey
