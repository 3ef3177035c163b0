/*
 * Tests judgeIdentity mostly through tables of cases: each row fills a fresh ProcessIdentity,
 * which is judged at second 1000 against a fixed block list. The tests cover the order of
 * exemptions and blocks, the guard for user-writable programs, the exact moment a block ends, and
 * whose blocks reach which user. Ends in the lists are plain seconds, so 500 has passed and 1500
 * or more still runs.
 */
#include "judge/identity_judgement.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

// On the same scale as the ends in the lists, so at(2000) equals the time of an end of 2000; the
// double keeps fractions such as 1999.5.
WallTime at(double seconds) { return WallTime(std::chrono::duration<double>(seconds)); }

TEST(JudgeIdentity, AnyBlockedIdBlocksAndExemptionsComeFirst) {
  // Only org.example.Old has ended by second 1000. The helper's and the system application's
  // entries run until 9000, so a row that names one of them and isn't blocked shows an exemption
  // at work, not a missing or ended block.
  const ExpiryMap expiry = {{"com.example.Editor", 2000},
                            {"exe:/opt/editor/editor", 3000},
                            {"org.example.Old", 500},
                            {"com.pelmo.tey.Helper", 9000},
                            {"com.example.System", 9000}};
  using S = IdSource;
  // The defaulted members stand last, so that a row names them only when it needs them. blockedBy
  // is the expected ID as text, or nothing where no ID should be named.
  struct Case {
    const char* name;
    std::vector<AppId> ids;
    DecidedBy step;
    std::optional<std::string> blockedBy;
    bool systemService = false;
    bool ownExecutable = false;
    std::string bundlePath = "";
  };
  // The system service and the filter itself carry com.example.Editor, which is blocked until
  // 2000: they pass only if the exemptions are judged before the IDs. The two com.example.System
  // rows differ in source and path: the bundle under /System is spared, the desktop file under
  // /usr is not.
  const Case cases[] = {
      {"unit ID blocked",
       {{"com.example.Editor", S::appUnit}, {"exe:/x", S::executable}},
       DecidedBy::blocked,
       "com.example.Editor"},
      {"relabelled unit, executable still blocked",
       {{"org.example.Allowed", S::appUnit}, {"exe:/opt/editor/editor", S::executable}},
       DecidedBy::blocked,
       "exe:/opt/editor/editor"},
      {"expired",
       {{"org.example.Old", S::desktopFile}, {"exe:/y", S::executable}},
       DecidedBy::notBlocked,
       std::nullopt},
      {"unlisted", {{"exe:/z", S::executable}}, DecidedBy::notBlocked, std::nullopt},
      {"system service",
       {{"com.example.Editor", S::appUnit}},
       DecidedBy::systemService,
       std::nullopt,
       true},
      {"the filter itself",
       {{"com.example.Editor", S::appUnit}},
       DecidedBy::ownProduct,
       std::nullopt,
       false,
       true},
      {"only the product's own IDs",
       {{"com.pelmo.tey.Helper", S::bundle}, {"exe:/h", S::executable}},
       DecidedBy::ownProduct,
       std::nullopt},
      // A label of the product's own does not exempt another application's ID.
      {"own label beside another",
       {{"com.pelmo.tey", S::appUnit}, {"org.example.X", S::desktopFile}},
       DecidedBy::notBlocked,
       std::nullopt},
      {"bundle in a system location",
       {{"com.example.System", S::bundle}},
       DecidedBy::notBlocked,
       std::nullopt,
       false,
       false,
       "/System/Library/CoreServices/X.app"},
      {"Linux ID under /usr",
       {{"com.example.System", S::desktopFile}},
       DecidedBy::blocked,
       "com.example.System",
       false,
       false,
       "/usr/share/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessIdentity identity;
    identity.ids = c.ids;
    identity.systemService = c.systemService;
    identity.ownExecutable = c.ownExecutable;
    identity.bundlePath = c.bundlePath;
    // No user's own blocks and no guard here: the verdict rests on everyone's list and the
    // identity's flags alone.
    const auto judgement = judgeIdentity(identity, expiry, nullptr, at(1000));
    EXPECT_EQ(judgement.step, c.step);
    // blockedBy points into the identity of this round, so its text is compared while that
    // identity still lives; a null pointer becomes nullopt.
    EXPECT_EQ(judgement.blockedBy ? std::optional(judgement.blockedBy->id) : std::nullopt,
              c.blockedBy);
  }
}

// The administrator's policy: while any block runs, a program its user could have written is
// blocked by its executable, until the last block ends; off, or with no block running, it is not.
TEST(JudgeIdentity, WithThePolicyAUsersOwnProgramIsBlockedWhileAnyBlockRuns) {
  // Three ends, two of them running at second 1000: the guard must report 2000, the later of 2000
  // and 1500, and pass over 500.
  const ExpiryMap running = {
      {"org.example.Reader", 2000}, {"org.example.Game", 1500}, {"org.example.Old", 500}};
  const ExpiryMap ended = {{"org.example.Old", 500}};
  // Each row after the first changes one condition of the first, so each of the three is shown to
  // be necessary: the policy, a user-writable program and a running block.
  struct Case {
    const char* name;
    bool policy;
    bool userWritable;
    const ExpiryMap* expiry;
    DecidedBy step;
  };
  const Case cases[] = {
      {"policy, a user's program, blocks running", true, true, &running, DecidedBy::blocked},
      {"no policy", false, true, &running, DecidedBy::notBlocked},
      {"an installed program", true, false, &running, DecidedBy::notBlocked},
      {"no block running", true, true, &ended, DecidedBy::notBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessIdentity identity;
    // This ID is in neither list, so nothing but the guard can block it.
    identity.ids = {{"exe:/home/u/reader", IdSource::executable}};
    identity.userWritable = c.userWritable;
    const auto judgement = judgeIdentity(identity, *c.expiry, nullptr, at(1000), c.policy);
    EXPECT_EQ(judgement.step, c.step);
    if (c.step == DecidedBy::blocked) {
      EXPECT_EQ(judgement.blockedBy->id, "exe:/home/u/reader");
      EXPECT_EQ(judgement.blockedUntil, at(2000));
    }
  }
}

// The comparison is strict: half a second before the end the block holds, at the end itself it is
// over.
TEST(JudgeIdentity, AnEndEqualToNowNoLongerBlocks) {
  ProcessIdentity identity;
  identity.ids = {{"com.example.Editor", IdSource::appUnit}};
  const ExpiryMap expiry = {{"com.example.Editor", 2000}};
  EXPECT_EQ(judgeIdentity(identity, expiry, nullptr, at(1999.5)).step, DecidedBy::blocked);
  const auto ended = judgeIdentity(identity, expiry, nullptr, at(2000));
  EXPECT_EQ(ended.step, DecidedBy::notBlocked);
  // The end that has passed is still reported, so that a caller can tell an ended block from none.
  EXPECT_EQ(ended.blockedUntil, wallTimeFromSeconds(2000));
}

// A user's own blocks reach that user's processes alone, never root's or a system service's;
// where everyone's and the user's both name an ID, the later end counts and says whose it is.
TEST(JudgeIdentity, AUsersOwnBlocksReachThatUserAlone) {
  // 1000's own: the Reader until 3000, the Editor until 1500; everyone's: the Editor until 2000.
  const ExpiryMap everyone = {{"org.example.Editor", 2000}};
  // The Editor is in both everyone's list and user 1000's own, with different ends, while the
  // Reader and the Chat each belong to one user only. So the rows can tell apart which list a
  // block came from.
  const FilterBlockList list(ExpiryMap(everyone), false,
                             {{1000, {{"org.example.Reader", 3000}, {"org.example.Editor", 1500}}},
                              {1001, {{"org.example.Chat", 3000}}}});
  // An empty until means that the end isn't checked; whose is compared in every row, and empty
  // there means everyone's block or none.
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::uint32_t> uid;
    bool systemService;
    DecidedBy step;
    std::optional<double> until;
    std::optional<std::uint32_t> whose;
  };
  // For the Editor and user 1000, everyone's 2000 beats the user's own 1500, so whose is empty.
  // Root has no own blocks to reach it, yet everyone's Editor block does.
  const Case cases[] = {
      {"the user's own block", "org.example.Reader", 1000, false, DecidedBy::blocked, 3000, 1000},
      {"another user's process", "org.example.Reader", 1001, false, DecidedBy::notBlocked, {}, {}},
      {"root's process", "org.example.Reader", 0, false, DecidedBy::notBlocked, {}, {}},
      {"a process of unknown user", "org.example.Reader", {}, false, DecidedBy::notBlocked, {}, {}},
      {"a system service of the user",
       "org.example.Reader",
       1000,
       true,
       DecidedBy::systemService,
       {},
       {}},
      {"everyone's ends later", "org.example.Editor", 1000, false, DecidedBy::blocked, 2000, {}},
      {"everyone's reaches root", "org.example.Editor", 0, false, DecidedBy::blocked, 2000, {}},
      {"the other user's own", "org.example.Chat", 1001, false, DecidedBy::blocked, 3000, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessIdentity identity;
    identity.ids = {{c.id, IdSource::desktopFile}};
    identity.uid = c.uid;
    identity.systemService = c.systemService;
    // Goes through the overload that takes the whole list, so the lookup of own blocks by uid is
    // tested too.
    const auto judgement = judgeIdentity(identity, list, at(1000));
    EXPECT_EQ(judgement.step, c.step);
    if (c.until) {
      EXPECT_EQ(judgement.blockedUntil, at(*c.until));
    }
    EXPECT_EQ(judgement.blockedFor, c.whose);
  }
  // A list that names root's own blocks reaches none of root's processes all the same.
  ProcessIdentity root;
  root.ids = {{"org.example.Reader", IdSource::desktopFile}};
  root.uid = 0;
  const ExpiryMap rootsOwn = {{"org.example.Reader", 3000}};
  // Hands root's own blocks in directly, past the lookup by uid, with nothing in everyone's list:
  // notBlocked can then come only from the rule inside the judgement that drops own blocks for uid
  // 0.
  EXPECT_EQ(judgeIdentity(root, {}, &rootsOwn, at(1000)).step, DecidedBy::notBlocked);
}

}  // namespace
}  // namespace tey
