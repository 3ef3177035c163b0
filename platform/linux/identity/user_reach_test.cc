/*
 * Checks three path walks, each of which climbs from a file to / and judges by owner and mode,
 * against real folders instead of a fake file system. Every test begins with what any account can
 * verify, then skips the rest unless it is root, since handing files to other owners needs that.
 * The root part builds its tree below /run, where the folders above pass the checks, so a result
 * depends only on what the test changed.
 */
#include "platform/linux/identity/user_reach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

namespace fs = std::filesystem;

TEST(OutOfUsersReach, OnlyWhatRootAloneCouldHaveWritten) {
  EXPECT_TRUE(outOfUsersReach("/"));
  // A path that cannot be resolved counts as within a user's reach, so failure never yields true.
  EXPECT_FALSE(outOfUsersReach("/nonexistent/file"));
  EXPECT_FALSE(outOfUsersReach(""));
  testing::TempDir temporary;  // below /tmp, where anyone may write
  EXPECT_FALSE(outOfUsersReach(temporary.write("a.desktop", "x").string()));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders only root may write";

  // /run is root's alone; a folder made there as root is too, until its modes say otherwise.
  testing::TempDir dir("/run");
  // Set explicitly because a group or world write bit here would turn the first case false too.
  fs::permissions(dir.path(), fs::perms(0755));
  const auto file = dir.write("share/applications/com.pelmo.tey.desktop", "x");
  const auto folder = file.parent_path();
  const auto out = fs::path("/tmp") / ("tey-reach-" + std::to_string(::getpid()));
  struct Case {
    const char* what;
    std::function<void()> make;
    bool expected;
  };
  const Case cases[] = {
      {"root's file in root's folders", [] {}, true},
      {"the file writable by others", [&] { ::chmod(file.c_str(), 0666); }, false},
      {"a folder above writable by its group", [&] { ::chmod(folder.c_str(), 0775); }, false},
      {"the file a user's", [&] { ::chown(file.c_str(), 65534, 65534); }, false},
      {"a folder above a user's", [&] { ::chown(folder.c_str(), 65534, 65534); }, false},
      {"a link of root's to a file in /tmp",
       [&] {
         fs::remove(file);
         { std::ofstream(out) << "x"; }
         // The link and its folders are root's, so the walk over the path as written passes; the
         // walk over the resolved path fails at /tmp.
         fs::create_symlink(out, file);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the file drops a changed owner or a link, which the write below would otherwise
    // follow; the folder survives, so its mode and owner are reset by hand.
    fs::remove(file);
    fs::remove(out);
    dir.write("share/applications/com.pelmo.tey.desktop", "x");
    ::chmod(file.c_str(), 0644);
    ::chmod(folder.c_str(), 0755);
    ::chown(folder.c_str(), 0, 0);
    c.make();
    EXPECT_EQ(outOfUsersReach(file.string()), c.expected);
  }
  fs::remove(out);
}

TEST(UserCouldHaveWritten, ByOwnerOrAFolderAnyoneMayWrite) {
  EXPECT_FALSE(userCouldHaveWritten("/usr/bin/env", 65534));
  EXPECT_FALSE(userCouldHaveWritten("/nonexistent", 65534));
  testing::TempDir temporary;  // below /tmp, which anyone may write
  EXPECT_TRUE(userCouldHaveWritten(temporary.write("x", "x").string(), 65534));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders only root may write";
  testing::TempDir dir("/run");
  fs::permissions(dir.path(), fs::perms(0755));
  const auto file = dir.write("home/u/app", "x");
  EXPECT_FALSE(userCouldHaveWritten(file.string(), 65534));
  ::chown(file.parent_path().c_str(), 65534, 65534);
  // The file is still root's; the walk matches one step up, at u.
  EXPECT_TRUE(userCouldHaveWritten(file.string(), 65534)) << "a folder of the user's";
  EXPECT_FALSE(userCouldHaveWritten(file.string(), 1000)) << "another user's folder";
}

TEST(UsersOwnFile, TheNearestOwnerButRoot) {
  EXPECT_EQ(usersOwnFile("/usr/bin/env"), std::nullopt);
  EXPECT_EQ(usersOwnFile("/nonexistent/file"), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  testing::TempDir dir("/run");
  const auto file = dir.write("home/u/.local/share/applications/x.desktop", "x");
  EXPECT_EQ(usersOwnFile(file.string()), std::nullopt) << "root's all the way up";
  ::chown((dir.path() / "home/u").c_str(), 65534, 65534);
  // Four root-owned steps (x.desktop, applications, share, .local) are passed before u answers.
  EXPECT_EQ(usersOwnFile(file.string()), 65534u) << "a file in a user's home";
  ::chown(file.c_str(), 1000, 1000);
  EXPECT_EQ(usersOwnFile(file.string()), 1000u) << "the file's own owner first";
}

}  // namespace
}  // namespace tey
