/*
 * Checks a window's model from both ends. The fixture's tests pass the model's words to the real
 * command, on a block list in memory and a clock moved by hand, and hand the command's answers
 * back to the model, so words and results are tested as one round trip. The plain tests build the
 * command's answers by hand, to reach states such as a failed filter or a Mac's extension, and
 * look at the words, rows and sentences that come out. Expected times are offsets from one fixed
 * moment, worded by the same function the windows use, so they hold in any time zone.
 */
#include "presentation/face_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "companion/companion_verbs.h"
#include "companion/ctl_time.h"
#include "companion/testing/fake_ctl_platform.h"
#include "companion/testing/verb_table.h"

namespace tey {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Seconds, as a double. Each test's clock starts here, so expected ends can be written as kNow
// plus a length: kNow + 7200 is the end of a 2 hour block.
constexpr double kNow = testing::kTableNow;

// A status as the command answers it, each field set by set.
CommandRun stateRun(int status, const std::function<void(FilterStatus&)>& set = {}) {
  // Both output texts stay empty here, so a state or banner a test sees can come only from the
  // exit status and the typed result.
  FilterStatus state;
  // Calling an empty std::function throws, so the default must be skipped; stateRun(1) is then a
  // status with its fields untouched.
  if (set) set(state);
  return {status, "", "", VerbResult(std::move(state))};
}

// The Mac's status, likewise.
CommandRun extensionRun(const std::function<void(ExtensionStatus&)>& set) {
  // The callback has no default and is called unchecked: a test that wants nothing set passes a
  // lambda with an empty body.
  ExtensionStatus state;
  set(state);
  // The status is 0 in every Mac case, even with the filter off or missing, so the model has to
  // tell those apart by the flags alone.
  return {0, "", "", VerbResult(std::move(state))};
}

CommandRun installedRun(std::vector<InstalledRow> apps) {
  // Taken by value and moved in, so a test can write its rows as a braced list in the call.
  return {0, "", "", VerbResult(InstalledResult{std::move(apps)})};
}

// The window's commands run by the real command, on a block list in memory and a clock the
// test moves: what the model sends is what a person would type.
class FaceWithCommand : public ::testing::Test {
 protected:
  // Every run of the command gets its own store object on the one list.
  struct SharedStore final : BlockListStore {
    // The platform hands out each store as a unique_ptr that is destroyed by its receiver, so the
    // fixture's store cannot be given out itself. This wrapper holds only a reference: it may go
    // after each run while the list stays, and it must not outlive the fixture.
    explicit SharedStore(testing::MemoryStore& s) : store(s) {}
    std::string name() const override { return store.name(); }
    Expected<PlistDictionary> read() const override { return store.read(); }
    Expected<void> edit(const VendorEdit& change) override { return store.edit(change); }
    std::map<std::string, WallTime> managed() const override { return store.managed(); }
    testing::MemoryStore& store;
  };

  // A fresh platform for each call, as each typed command is a process of its own. Only store_ and
  // clock_ carry over from one run to the next; anything else a test wants the command to see has
  // to be set here.
  CommandRun run(const std::vector<std::string>& words) {
    testing::FakeCtlPlatform platform;
    platform.makeStore = [this](const CtlOptions&) {
      return std::make_unique<SharedStore>(store_);
    };
    // The pointer is shared, not the time copied, so a test that sets clock_ moves the command's
    // time and now() together.
    platform.clock = clock_;
    // One known user. Any other name has no uid, and nameOf below has to stay the inverse of this
    // for alice, or her block would not be listed under her name.
    platform.uidOf = [](const std::string& name) -> std::optional<std::uint32_t> {
      if (name == "alice") return 1000;
      return std::nullopt;
    };
    platform.nameOf = [](std::uint32_t uid) {
      return uid == 1000 ? std::string("alice") : std::string();
    };
    return runCommand(platform, words);
  }
  // Does what a window does for a button: runs the words, words the outcome, then asks for the
  // block list again so that model_.blocks() shows the change. The list is asked for after a
  // refusal too. A problem in the words fails the test but does not stop it, since gtest's ASSERT
  // macros work only in functions that return void.
  ActionOutcome act(const FaceModel::Words& words) {
    EXPECT_EQ(words.problem, "");
    auto outcome = FaceModel::outcomeOf(run(words.words));
    model_.take(Query::blocks, run(FaceModel::wordsFor(Query::blocks)));
    return outcome;
  }
  WallTime now() const { return clock_->now(); }

  testing::MemoryStore store_;
  std::shared_ptr<ManualTimeSource> clock_ = std::make_shared<ManualTimeSource>(kNow);
  // Made anew for each test, like the store and the clock, so no block or installed name leaks
  // from one test into the next.
  FaceModel model_{CommandPlatform::linux};
};

// A user's own block shows whose it is; everyone's shows no one's.
TEST_F(FaceWithCommand, AUsersOwnBlockSaysWhoseItIs) {
  // Typed directly, because blockWords has no way to name another user. run() does not refresh the
  // model; the act() on the next line does, and brings in both blocks at once.
  EXPECT_EQ(run({"block", "firefox-esr", "--force", "--for", "1h", "--user", "alice"}).status, 0);
  EXPECT_TRUE(act(model_.blockWords({"org.example.Chat"}, "2h", false, true)).done);
  const auto rows = model_.blocks(now());
  ASSERT_EQ(rows.size(), 2u);
  // The nearest end comes first: alice's block has 1 hour left, the one for everyone 2 hours.
  EXPECT_EQ(rows[0].id, "firefox-esr");
  EXPECT_EQ(rows[0].forUser, "alice");
  EXPECT_EQ(rows[1].id, "org.example.Chat");
  EXPECT_EQ(rows[1].forUser, "");
}

TEST_F(FaceWithCommand, ABlockChosenInTheWindowCountsDownAndEnds) {
  // Blocks carry only IDs; the names and icons checked below come from this list.
  model_.take(Query::installed, installedRun({{"firefox-esr", "Firefox ESR", "firefox-esr"},
                                              {"org.example.Chat", "Chat", ""}}));
  EXPECT_TRUE(act(model_.blockWords({"firefox-esr"}, "2h")).done);
  // Spaces around what was typed are dropped before the length is read.
  EXPECT_TRUE(act(model_.blockWords({"org.example.Chat"}, " 30m ")).done);

  auto rows = model_.blocks(now());
  ASSERT_EQ(rows.size(), 2u);
  // The 30 minute block was made second but ends first, so the order is by end and not by when a
  // block was made.
  EXPECT_EQ(rows[0].name, "Chat");  // the nearest end first
  EXPECT_EQ(rows[0].leftText, "30 minutes");
  EXPECT_EQ(rows[1].name, "Firefox ESR");
  EXPECT_EQ(rows[1].icon, "firefox-esr");
  EXPECT_EQ(rows[1].leftText, "2 hours");
  EXPECT_EQ(rows[1].endText, dayAndTimeText(wallTimeFromSeconds(kNow + 7200), now()));
  // The number in brackets counts the rows after the nearest one: two blocks, so 1 more.
  EXPECT_EQ(nearestEnd(model_.blocks(now())), "Chat: 30 minutes left (1 more blocked)");

  // The countdown moves with the clock alone, without asking the filter again.
  clock_->set(kNow + 45 * 60);
  // 45 minutes are 2700 seconds. The 30 minute block ended 900 seconds ago and is left out,
  // although the model still holds it; the other has 7200 - 2700 = 4500 seconds left, which is 1
  // hour 15 minutes.
  rows = model_.blocks(now());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].leftText, "1 hour 15 minutes");

  // Extending adds to what is left.
  const auto extend = model_.extendWords("firefox-esr", "30m", now());
  // The extension is sent as an ordinary block whose length is what is left plus what is added:
  // 4500 + 1800 = 6300 seconds. The sum is made from the now passed in, so a stale moment would
  // give a wrong end.
  EXPECT_THAT(extend.words, ElementsAre("block", "firefox-esr", "--for", "6300s"));
  EXPECT_TRUE(act(extend).done);
  // 6300 seconds from the moved clock, and not 2 hours 30 minutes, which would be the sum counted
  // from the first start.
  EXPECT_EQ(model_.blocks(now())[0].leftText, "1 hour 45 minutes");
}

TEST_F(FaceWithCommand, RefusalsComeBackInTheCommandsWords) {
  // What the command prints, without its name before each line.
  auto outcome = act(model_.blockWords({"firefox-esr"}, "soon"));
  // The word is no length, so the model sends it on as a moment after --until and leaves the
  // refusal to the command.
  EXPECT_FALSE(outcome.done);
  // The expected text comes from running the same words directly, so the command may change its
  // wording without breaking this test.
  EXPECT_EQ(outcome.message,
            FaceModel::outcomeOf(run({"block", "firefox-esr", "--until", "soon"})).message);
  EXPECT_THAT(outcome.message, ::testing::Not(HasSubstr("tey-filter-ctl:")));
  EXPECT_FALSE(outcome.message.empty());

  EXPECT_TRUE(act(model_.blockWords({"firefox-esr"}, "1h")).done);
  // unblockWords is static and knows no list, so a slip in the ID reaches the command, which
  // answers with the suggestion.
  outcome = act(FaceModel::unblockWords("firefx-esr"));
  EXPECT_THAT(outcome.message, HasSubstr("firefx-esr: was not blocked; did you mean firefox-esr?"));

  // A locked block is ended by no one; the window says why.
  EXPECT_EQ(run({"block", "org.example.Chat", "--for", "1h", "--locked"}).status, 0);
  outcome = act(FaceModel::unblockWords("org.example.Chat"));
  EXPECT_FALSE(outcome.done);
  EXPECT_THAT(outcome.message, HasSubstr("is locked until"));
  EXPECT_THAT(outcome.message, HasSubstr("no one can end it early"));

  // An administrator's policy block shows as such, and the window cannot end it.
  store_.policy = {{"org.example.Game", wallTimeFromSeconds(kNow + 600)}};
  outcome = act(FaceModel::unblockWords("org.example.Game"));
  EXPECT_FALSE(outcome.done);
  EXPECT_THAT(outcome.message, HasSubstr("set by your administrator's policy"));
  const auto rows = model_.blocks(now());
  // The policy's block is listed beside the two made above, though it was never added by a block
  // command.
  ASSERT_EQ(rows.size(), 3u);
  // The policy's block ends after 600 seconds, the other two after an hour each. Those two tie, so
  // the test asks only that the second row is not managed and does not name it.
  EXPECT_EQ(rows[0].id, "org.example.Game");
  EXPECT_TRUE(rows[0].managed);
  EXPECT_FALSE(rows[1].managed);
  // The policy is held apart from the list of blocks and no command here ends it. Left in place,
  // it would still count in the last check.
  store_.policy.clear();

  // Ended blocks leave the list.
  outcome = act(FaceModel::unblockWords("firefox-esr"));
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.message, "firefox-esr: unblocked");
  // The one that remains is the locked block, which the refused unblock above left as it was.
  ASSERT_EQ(model_.blocks(now()).size(), 1u);
}

// A time picked on the clock is a block the command takes, whether it is still ahead today or
// already passed (tomorrow's, then).
TEST_F(FaceWithCommand, ATimePickedOnTheClockIsTheNextSuchTime) {
  // Tries 00:10, 05:10, 10:10, 15:10 and 20:10. Which of them are still ahead depends on the
  // machine's time zone, so the checks below are bounds and not fixed moments.
  for (int hour = 0; hour < 24; hour += 5) {
    const auto text = untilText(hour, 10, now());
    SCOPED_TRACE(text);
    const auto end = FaceModel::endOf(text, now());
    ASSERT_TRUE(end.has_value());
    EXPECT_GT(*end, now());
    // The next such time is at most a day away, plus an hour for the day on which the clocks go
    // back and which lasts 25 hours.
    EXPECT_LE(*end - now(), WallDuration(86400 + 3600));
    EXPECT_EQ(run(model_.blockWords({"firefox-esr"}, text).words).status, 0);
  }
}

TEST_F(FaceWithCommand, EveryPresetIsABlockTheCommandTakes) {
  for (const auto& preset : blockPresets()) {
    SCOPED_TRACE(preset.label);
    const auto words = model_.blockWords({"firefox-esr"}, preset.text);
    const auto answer = run(words.words);
    // The status alone does not say why a preset was refused, so the command's own error text is
    // printed with a failure.
    EXPECT_EQ(answer.status, 0) << answer.err;
  }
}

TEST(FaceModel, WordsOfActions) {
  const FaceModel model(CommandPlatform::linux);
  struct Case {
    const char* name;
    // Each case's words are made while the table is built; the loop only compares them.
    FaceModel::Words words;
    std::vector<std::string> expected;
    bool problem;
  };
  // A length goes after --for and anything else after --until, unread by the model. Blank text
  // counts as nothing typed. The model holds no blocks here, so extending "a" by 1h adds to
  // nothing left: 0 + 3600 gives "3600s". An extension needs a length, so a time of day is a
  // problem there although blockWords takes it.
  const Case cases[] = {
      {"a length", model.blockWords({"a", "b"}, "45m"), {"block", "a", "b", "--for", "45m"}, false},
      {"a time", model.blockWords({"a"}, "18:30"), {"block", "a", "--until", "18:30"}, false},
      {"for everyone",
       model.blockWords({"a"}, "1h", false, true),
       {"block", "a", "--for", "1h", "--everyone"},
       false},
      {"locked",
       model.blockWords({"a"}, "1h", true),
       {"block", "a", "--for", "1h", "--locked"},
       false},
      {"a date",
       model.blockWords({"a"}, "2030-01-02 10:00"),
       {"block", "a", "--until", "2030-01-02 10:00"},
       false},
      {"nothing chosen", model.blockWords({}, "1h"), {}, true},
      {"no length", model.blockWords({"a"}, "  "), {}, true},
      {"extend by a non-length",
       model.extendWords("a", "18:30", wallTimeFromSeconds(kNow)),
       {},
       true},
      {"an ended block extended starts again",
       model.extendWords("a", "1h", wallTimeFromSeconds(kNow)),
       {"block", "a", "--for", "3600s"},
       false},
      {"unblock", FaceModel::unblockWords("a"), {"unblock", "a"}, false},
      {"schedule",
       FaceModel::scheduleAddWords({"a"}, "Mon..Fri 09:00", "3h", ""),
       {"schedule", "add", "a", "--on", "Mon..Fri 09:00", "--for", "3h"},
       false},
      {"named schedule",
       FaceModel::scheduleAddWords({"a", "b"}, "Sat", "1h", "weekend"),
       {"schedule", "add", "a", "b", "--on", "Sat", "--for", "1h", "--name", "weekend"},
       false},
      {"schedule without a time", FaceModel::scheduleAddWords({"a"}, "", "3h", ""), {}, true},
      {"remove", FaceModel::scheduleRemoveWords("work"), {"schedule", "remove", "work"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked for the problem cases too, where the list must be empty: a window that overlooked
    // the problem would have no words to run.
    EXPECT_EQ(c.words.words, c.expected);
    EXPECT_EQ(!c.words.problem.empty(), c.problem);
  }
}

// An answer is worded by the window from the result itself: no program's name to take off, and
// a failure says its reason alone.
TEST(FaceModel, AnOutcomeIsWordedFromTheResult) {
  // A refusal is a result, while the next case, a verb that could not be had, has no result and
  // only a failure. outcomeOf has to word both, and neither has any printed text to fall back on.
  CommandRun refused{2, "", "", VerbResult(Refusal{RefusalCode::notADuration, {"soon"}})};
  auto outcome = FaceModel::outcomeOf(refused);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.message, refusalText(Refusal{RefusalCode::notADuration, {"soon"}}));
  CommandRun failed{1, "", "", std::nullopt, Failure{"the filter is not running", 0}};
  // The failure's own text is the whole message, with nothing put before or after it.
  EXPECT_EQ(FaceModel::outcomeOf(failed).message, "the filter is not running");
  // The notes on the way come after what was done.
  CommandRun noted{0, "", "tey-filter-ctl: note: a note\n",
                   VerbResult(UnblockResult{{{"a.b", UnblockOutcome::unblocked, {}, {}}}})};
  outcome = FaceModel::outcomeOf(noted);
  EXPECT_TRUE(outcome.done);
  // The program's name and the final line break are taken off the note, which follows the result
  // on a line of its own.
  EXPECT_EQ(outcome.message, "a.b: unblocked\nnote: a note");
}

TEST(FaceModel, TheFiltersStateAndItsBanner) {
  struct Case {
    const char* name;
    CommandPlatform platform;
    bool installed;
    CommandRun status;
    FilterState state;
    const char* banner;  // a part of it; "" for none
  };
  // Two pairs differ by one fact each. stateRun(1) is notRunning or notInstalled by the installed
  // flag alone, and the Mac's last flag, filterEnabled, turns "turned off" into running. A Mac
  // with no flags set is notInstalled even though the installed flag is true.
  const Case cases[] = {
      {"running", CommandPlatform::linux, true,
       stateRun(0, [](FilterStatus& s) { s.running = true; }), FilterState::running, ""},
      {"running on the last list it read, its file broken", CommandPlatform::linux, true,
       stateRun(0,
                [](FilterStatus& s) {
                  // Still running, because the filter goes on filtering; only the banner changes.
                  // So an empty banner, and not the running state, means that all is well.
                  s.running = true;
                  s.blockListProblem = "/etc/tey-filter/blocklist.plist is a directory";
                }),
       FilterState::running,
       "The block list cannot be read: /etc/tey-filter/blocklist.plist is a directory. The filter "
       "goes on with the last list it read whole"},
      {"running on the blocks its state kept, its file missing at the start",
       CommandPlatform::linux, true,
       stateRun(0,
                [](FilterStatus& s) {
                  // A different field from the case above, with a different sentence: here the
                  // blocks come from the filter's kept state, there from the last list it read
                  // whole.
                  s.running = true;
                  s.blockListStandIn = "/etc/tey-filter/blocklist.plist does not exist";
                }),
       FilterState::running,
       "The block list is missing: /etc/tey-filter/blocklist.plist does not exist. The filter goes "
       "on with the blocks it enforced last"},
      {"stopped", CommandPlatform::linux, true, stateRun(1), FilterState::notRunning,
       "sudo systemctl start tey-filter"},
      {"running, its socket gone", CommandPlatform::linux, true,
       stateRun(1,
                [](FilterStatus& s) {
                  // Both flags are set, and unreachable has to win over running.
                  s.running = s.unreachable = true;
                  s.pid = 42;
                }),
       FilterState::notReachable, "cannot be reached"},
      {"failed for good", CommandPlatform::linux, true,
       stateRun(1,
                [](FilterStatus& s) {
                  // This answer has running unset, just like the stopped case; the record of the
                  // failure is what makes it failed and not notRunning.
                  s.failedAt = "2027-01-02T18:05:05Z";
                  s.failure = "exit-code";
                }),
       FilterState::failed, "stopped after failures"},
      {"no answer at all",
       CommandPlatform::linux,
       true,
       {1, "", "tey-filter-ctl: broken\n"},
       FilterState::notRunning,
       "not running"},
      {"not installed", CommandPlatform::linux, false, stateRun(1), FilterState::notInstalled,
       "not installed"},
      {"Mac, waiting", CommandPlatform::macos, true,
       extensionRun([](ExtensionStatus& s) { s.extensionFound = s.awaitingApproval = true; }),
       FilterState::awaitingApproval,
       "System Settings > General > Login Items & Extensions > Network Extensions"},
      {"Mac, active", CommandPlatform::macos, true, extensionRun([](ExtensionStatus& s) {
         s.extensionFound = s.extensionActive = s.filterInstalled = s.filterEnabled = true;
         s.blocks = 2;
       }),
       FilterState::running, ""},
      {"Mac, filter off", CommandPlatform::macos, true, extensionRun([](ExtensionStatus& s) {
         s.extensionFound = s.extensionActive = s.filterInstalled = true;
       }),
       FilterState::notRunning, "turned off"},
      {"Mac, nothing installed", CommandPlatform::macos, true,
       extensionRun([](ExtensionStatus&) {}), FilterState::notInstalled, "Install it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaceModel model(c.platform);
    model.setInstalled(c.installed);
    model.take(Query::state, c.status);
    EXPECT_EQ(model.state(), c.state);
    // HasSubstr of an empty string matches every text, so "no banner" needs a comparison of its
    // own or it would check nothing.
    if (*c.banner == 0) {
      EXPECT_EQ(model.banner(), "");
    } else {
      EXPECT_THAT(model.banner(), HasSubstr(c.banner));
    }
  }
}

// Only a block the person cannot take back asks first, in one sentence with the end as shown.
TEST(FaceModel, ABlockThatCannotBeTakenBackIsSaidBeforeItIsMade) {
  FaceModel model(CommandPlatform::linux);
  // The sentences use these names; without the list they would show the IDs.
  model.take(Query::installed, installedRun({{"org.telegram.desktop", "Telegram Desktop", ""},
                                             {"firefox-esr", "Firefox ESR", ""}}));
  const WallTime now = wallTimeFromSeconds(kNow);
  const std::string in2h = dayAndTimeText(wallTimeFromSeconds(kNow + 7200), now);
  const std::string in2d = dayAndTimeText(wallTimeFromSeconds(kNow + 2 * 86400), now);
  // The limit is more than a day: 24h asks nothing, 2d does, and gives its length as the reason.
  // When a block is both locked and for everyone, the lock's ending is used, since "only an
  // administrator can end it early" would be untrue.
  const struct {
    std::vector<std::string> ids;
    std::string length;
    bool locked, everyone;
    std::optional<std::string> said;
  } cases[] = {
      {{"org.telegram.desktop"}, "2h", false, false, std::nullopt},
      {{"org.telegram.desktop"}, "24h", false, false, std::nullopt},
      {{"org.telegram.desktop"},
       "2h",
       true,
       false,
       "Telegram Desktop, for you, until " + in2h + "; no one can end it early"},
      {{"org.telegram.desktop", "firefox-esr"},
       "2h",
       false,
       true,
       "Telegram Desktop and Firefox ESR, for everyone, until " + in2h +
           "; only an administrator can end it early"},
      {{"firefox-esr"},
       "2d",
       false,
       false,
       "Firefox ESR, for you, until " + in2d + "; it lasts 2 days"},
      {{"firefox-esr"},
       "2h",
       true,
       true,
       "Firefox ESR, for everyone, until " + in2h + "; no one can end it early"},
      // Nothing to say where the command refuses anyway.
      {{}, "2h", true, false, std::nullopt},
      {{"firefox-esr"}, "soon", true, false, std::nullopt},
      {{"firefox-esr"}, "", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length + (c.locked ? " locked" : "") + (c.everyone ? " everyone" : ""));
    // An empty optional means the window makes the block, or lets the command refuse it, without
    // asking first.
    EXPECT_EQ(model.confirmationFor(c.ids, c.length, c.locked, c.everyone, now), c.said);
  }
  // Spaces are dropped here as in blockWords, so the end a window shows and the block it asks for
  // agree.
  EXPECT_EQ(FaceModel::endOf(" 30m ", now), wallTimeFromSeconds(kNow + 1800));
  // The pickers' words, which the command takes.
  EXPECT_EQ(lengthText(1, 30), "1h30m");
  // A part that is zero is left out, and with both zero the text is empty, which blockWords then
  // reports as nothing typed.
  EXPECT_EQ(lengthText(0, 45), "45m");
  EXPECT_EQ(lengthText(3, 0), "3h");
  EXPECT_EQ(lengthText(0, 0), "");
  EXPECT_EQ(FaceModel::endOf("nonsense", now), std::nullopt);
}

TEST(FaceModel, SearchByNameOrIdWithTheCommandsSuggestions) {
  FaceModel model(CommandPlatform::linux);
  // The last row has no ID, so nothing could be blocked by it; the model drops it and keeps three
  // of the four.
  model.take(Query::installed, installedRun({{"firefox-esr", "Firefox ESR", "firefox-esr"},
                                             {"org.example.Reader", "Reader", "/opt/r.png"},
                                             {"org.gnome.Calculator", "Calculator", ""},
                                             {"", "no id", ""}}));
  const auto ids = [&](std::string_view text) {
    std::vector<std::string> out;
    for (const auto& row : model.search(text).rows) out.push_back(row.id);
    return out;
  };
  // Empty text gives every application, sorted by name: Calculator, Firefox ESR, Reader. Sorted by
  // ID, firefox-esr would come first.
  EXPECT_THAT(ids(""), ElementsAre("org.gnome.Calculator", "firefox-esr", "org.example.Reader"));
  EXPECT_THAT(ids("FIRE"), ElementsAre("firefox-esr"));
  // Found by its ID alone, as the name "Calculator" does not hold the text.
  EXPECT_THAT(ids("gnome"), ElementsAre("org.gnome.Calculator"));
  EXPECT_FALSE(model.search("reader").suggestions);
  // Slips get the command's suggestions, marked as such.
  EXPECT_THAT(ids("firefx-esr"), ElementsAre("firefox-esr"));
  EXPECT_TRUE(model.search("firefx-esr").suggestions);
  EXPECT_THAT(ids("org.example.Readr"), ElementsAre("org.example.Reader"));
  EXPECT_TRUE(model.search("zzzz").rows.empty());
  // With no application close enough there are no rows, and the flag stays false, so a window does
  // not announce suggestions it does not have.
  EXPECT_FALSE(model.search("zzzz").suggestions);
  // A failed listing keeps what was shown.
  model.take(Query::installed, {1, "", "tey-filter-ctl: cannot read\n"});
  // The three from the first listing, without the row that had no ID.
  EXPECT_EQ(model.installed().size(), 3u);
}

TEST(FaceModel, RunningApplicationsSchedulesAndDrops) {
  FaceModel model(CommandPlatform::linux);
  const WallTime now = wallTimeFromSeconds(kNow);
  // Only Firefox is known by name; the other IDs in this test show what stands in for a missing
  // name.
  model.take(Query::installed, installedRun({{"firefox-esr", "Firefox ESR", "f"}}));
  AppsResult apps;
  apps.apps.push_back({{{"firefox-esr", "desktop"}},
                       {10, 12},
                       3,
                       RunningAppData::Standing::blocked,
                       "blocked",
                       now + WallDuration(60)});
  apps.apps.push_back({{{"exe:/usr/bin/wget", "exe"}},
                       {7},
                       1,
                       RunningAppData::Standing::watched,
                       "notBlocked",
                       std::nullopt});
  model.take(Query::running, {0, "", "", VerbResult(std::move(apps))});
  const auto running = model.running();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].name, "Firefox ESR");
  EXPECT_THAT(running[0].pids, ElementsAre(10, 12));
  EXPECT_EQ(running[0].connections, 3);
  EXPECT_TRUE(running[0].blockedUntil.has_value());
  // An ID made from a program's path, with no installed entry, is shown by the file name at the
  // end of the path.
  EXPECT_EQ(running[1].name, "wget");
  EXPECT_FALSE(running[1].blockedUntil.has_value());

  model.take(Query::schedules, {0, "", "",
                                VerbResult(ScheduleListResult{{{"work",
                                                                {"firefox-esr", "org.x.Chat"},
                                                                "Mon..Fri 09:00",
                                                                "3h",
                                                                now + WallDuration(3600)}}})});
  const auto schedules = model.schedules(now);
  ASSERT_EQ(schedules.size(), 1u);
  // Both kinds of name in one sentence: Firefox ESR from the installed list, and org.x.Chat as its
  // bare ID.
  EXPECT_EQ(schedules[0].text, "Firefox ESR and org.x.Chat for 3h at Mon..Fri 09:00 (next: " +
                                   dayAndTimeText(now + WallDuration(3600), now) + ")");

  // The event stream: drops of the caller's own processes; anything else is passed over.
  model.onEvent(R"({"event":"drop","id":"firefox-esr","pid":10,"until":null})", now);
  model.onEvent("not json", now);
  model.onEvent(R"({"event":"other","id":"x"})", now);
  // kNow is a double, so std::to_string writes the end with six decimals; the model has to read
  // until as any JSON number, not only as an integer.
  model.onEvent(R"({"event":"drop","id":"exe:/usr/bin/wget","pid":7,"until":)" +
                    std::to_string(kNow + 60) + "}",
                now + WallDuration(5));
  auto drops = model.drops(now + WallDuration(5));
  // Four lines went in. The text that is not JSON and the event of another kind leave no row and
  // do no harm to the drops around them.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].name, "wget");  // newest first
  EXPECT_THAT(drops[0].text, HasSubstr("wget: blocked until"));
  // This drop's until was null, so no end is expected in its text.
  EXPECT_THAT(drops[1].text, HasSubstr("Firefox ESR: blocked"));
  // Tries again within the quiet time count on one row; later ones make a new row.
  model.onEvent(R"({"event":"drop","id":"firefox-esr","pid":10})", now + WallDuration(20));
  drops = model.drops(now + WallDuration(20));
  ASSERT_EQ(drops.size(), 2u);
  // 20 seconds after its first drop, within the 30 of kSameDrop, so it counts on the old row. The
  // wget drop in between does not prevent that, and the row moves to the front because its last
  // drop is now the newest.
  EXPECT_EQ(drops[0].id, "firefox-esr");
  EXPECT_EQ(drops[0].times, 2);
  EXPECT_THAT(drops[0].text, HasSubstr("(2 times)"));
  model.onEvent(R"({"event":"drop","id":"firefox-esr","pid":10})", now + WallDuration(60));
  // The last Firefox drop was at 20 seconds and this one is at 60; 40 is more than 30, so a third
  // row begins.
  EXPECT_EQ(model.drops(now).size(), 3u);
  // Sixty different IDs, a0 to a59, so none counts on an earlier row although all come at the same
  // moment.
  for (int i = 0; i < 60; ++i) {
    model.onEvent(R"({"event":"drop","id":"a)" + std::to_string(i) + R"("})", now);
  }
  // 3 + 60 = 63 rows would be held without the limit; 50 are left.
  EXPECT_EQ(model.drops(now).size(), FaceModel::kMaxDrops);
}

}  // namespace
}  // namespace tey
