/*
 * Checks appBundlePath against a table of paths, each paired with the bundle expected, or with
 * nullopt where there is none.
 */
#include "ownership/app_bundle_path.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

TEST(AppBundlePath, FindsTheOutermostBundle) {
  struct Case {
    const char* executable;
    std::optional<std::string> bundle;
  };
  // A piece that is exactly ".app" is not longer than the suffix, so "/.app/x" has no bundle and
  // "/Volumes/Disk/.app/Tool.app" is searched on to Tool.app. Case matters, and the last piece
  // counts too, as "/opt/tools/run.app" shows.
  const Case cases[] = {
      {"/Applications/Editor.app/Contents/MacOS/Editor", "/Applications/Editor.app"},
      {"/Applications/Suite.app/Contents/Library/Agent.app/Contents/MacOS/Agent",
       "/Applications/Suite.app"},
      {"/Applications//Editor.app/Contents/MacOS/Editor", "/Applications/Editor.app"},
      {"//Applications/./Editor.app/", "/Applications/./Editor.app"},
      {"/Editor.app/Contents/MacOS/Editor", "/Editor.app"},
      {"/Volumes/Disk/.app/Tool.app/Contents/MacOS/Tool", "/Volumes/Disk/.app/Tool.app"},
      {"/opt/tools/run.app", "/opt/tools/run.app"},
      {"/Applications/Editor.APP/Contents/MacOS/Editor", std::nullopt},
      {"Applications/Editor.app/Contents/MacOS/Editor", std::nullopt},
      {"/usr/libexec/tool", std::nullopt},
      {"/.app/x", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(appBundlePath(c.executable), c.bundle) << c.executable;
}

}  // namespace
}  // namespace tey
