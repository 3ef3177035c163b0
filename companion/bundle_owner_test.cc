/*
 * Runs explainBundleOwner over a simulated process table, a reader of Info.plist files on disk and
 * a map of block ends, all judged at one fixed time. Each row of the table gives a pid with the
 * bundle, the identifier and the deciding step expected for it. Processes and blocks are set up
 * first, as the rows lean on both. Two of the pids are then printed, one as text and one as JSON,
 * to check the wording.
 */
#include "companion/bundle_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "ownership/simulated_process_table.h"
#include "ownership/testing/disk_info_plist_reader.h"

namespace tey {
namespace {

// Block ends are given relative to this moment, so kNow + 60 is running and kNow - 1 is over
// whatever the real clock says.
constexpr double kNow = 1'800'000'000;

// The chain on the small simulated Mac in examples/macos, as the filter follows it.
TEST(BundleOwner, FollowsTheFiltersChainAndExemptions) {
  SimulatedProcessTable processes;
  processes.setPath(10,
                    "/Applications/Browser.app/Contents/Frameworks/Browser Helper.app/"
                    "Contents/MacOS/Browser Helper");
  processes.setPath(11, "/Applications/Editor.app/Contents/MacOS/Editor");
  processes.setPath(12, "/Applications/Tey.app/Contents/MacOS/Tey");
  processes.setPath(13, "/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder");
  // Lies in no application bundle, so neither a bundle path nor an identifier comes of it.
  processes.setPath(14, "/opt/tools/bin/fetch");
  // An iOS app on a Mac names itself only inside its Wrapper, and by its code signature.
  processes.setPath(15, "/Applications/Puzzle.app/Wrapper/Puzzle.app/Puzzle");
  processes.setSigningIdentifier(15, "com.example.Puzzle");
  // Has the path of pid 15 but no signing identifier: the bundle is still found, while the
  // identifier stays empty and no block can match.
  processes.setPath(16, "/Applications/Puzzle.app/Wrapper/Puzzle.app/Puzzle");  // unsigned
  const auto files =
      std::make_shared<testing::DiskInfoPlistReader>(TEY_SOURCE_DIR "/examples/macos");
  // The entries for pids 12 and 13 are running blocks, which shows that the exemptions win over a
  // block in force.
  ExpiryMap blocks{{"com.example.Browser", kNow + 60},
                   {"com.example.Editor", kNow - 1},
                   {"com.pelmo.tey", kNow + 60},
                   {"com.example.finder", kNow + 60},
                   {"com.example.Puzzle", kNow + 60}};
  const struct {
    std::int32_t pid;
    std::optional<std::string> bundlePath;
    std::optional<std::string> identifier;
    DecidedBy step;
  } cases[] = {
      // A helper inside an application counts as the outermost application.
      {10, "/Applications/Browser.app", "com.example.Browser", DecidedBy::blocked},
      {11, "/Applications/Editor.app", "com.example.Editor", DecidedBy::notBlocked},  // ended
      {12, "/Applications/Tey.app", "com.pelmo.tey", DecidedBy::ownProduct},
      {13, "/System/Library/CoreServices/Finder.app", "com.example.finder",
       DecidedBy::systemLocation},
      {14, std::nullopt, std::nullopt, DecidedBy::noOwner},
      {15, "/Applications/Puzzle.app", "com.example.Puzzle", DecidedBy::blocked},
      {16, "/Applications/Puzzle.app", std::nullopt, DecidedBy::noOwner},
      {99, std::nullopt, std::nullopt, DecidedBy::noOwner},  // no such process
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const auto owner =
        explainBundleOwner(processes, files, c.pid, blocks, wallTimeFromSeconds(kNow));
    EXPECT_EQ(owner.bundlePath, c.bundlePath);
    EXPECT_EQ(owner.bundleIdentifier, c.identifier);
    EXPECT_EQ(owner.step, c.step);
    // An exempted owner still reports the end of its block: pids 12 and 13 carry kNow + 60. The
    // ended block of pid 11 gives no end, nor do pids without an identifier.
    EXPECT_EQ(owner.blockedUntil.has_value(), c.step == DecidedBy::blocked ||
                                                  c.step == DecidedBy::ownProduct ||
                                                  c.step == DecidedBy::systemLocation);
  }

  std::ostringstream out, err;
  const WallTime now = wallTimeFromSeconds(kNow);
  printBundleOwner(explainBundleOwner(processes, files, 10, blocks, now), false, now, {out, err});
  EXPECT_THAT(out.str(), ::testing::HasSubstr("identifier: com.example.Browser\n"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("verdict:    blocked until"));
  // Emptied so that the last check sees the JSON answer alone. Pid 15 is used there because its
  // identifier comes from the signature.
  out.str("");
  printBundleOwner(explainBundleOwner(processes, files, 15, blocks, now), true, now, {out, err});
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\"identifierFrom\":\"code-signature\""));
}

}  // namespace
}  // namespace tey
