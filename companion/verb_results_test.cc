/*
 * Pins down what a verb's result turns into: the words and JSON the command prints, the lines of
 * the control protocol, and the exit status. One table of results with their expected output feeds
 * both the rendering test and the round trip through the protocol, so a row added there is tested
 * both ways, unless it holds an ExtensionStatus, which the round trip skips. Moments are offsets
 * from one fixed now, and the fixture holds the process in UTC, because the expected text names
 * clock times.
 */
#include "companion/verb_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "companion/control_protocol.h"

namespace tey {
namespace {

// 2027-01-15 08:00:00 UTC.
constexpr double kNow = 1'800'000'000;
// The offset decides the day's word too: at(7200) is 10:00 the same day, while at(90000) is 25
// hours on and so prints as tomorrow 09:00.
WallTime at(double secondsFromNow) { return wallTimeFromSeconds(kNow + secondsFromNow); }

struct Golden {
  const char* name;
  VerbResult result;
  bool json;
  std::string out;
  std::string err;
};

// The command's words for each kind of result, to the byte, in one zone.
std::vector<Golden> goldenTable() {
  // The second block ends after its lock: 90000 seconds is 1 day 1 hour, and the lock at 3600 is
  // given a time of its own, 09:00.
  BlockResult mine{{1000u, "alice"},
                   {{"org.example.Chat", BlockOutcome::added, at(7200), std::nullopt},
                    {"firefox-esr", BlockOutcome::kept, at(90000), at(3600)}}};
  // The lock ends with the block (600 and 600), so the text gives no second time. An empty Whose
  // leaves out the "for alice" part.
  BlockResult everyones{{}, {{"org.example.Chat", BlockOutcome::extended, at(600), at(600)}}};
  // Two refused and two not: text splits them between the streams, while JSON puts all four on
  // standard output and still sends the two refusals to standard error.
  UnblockResult unblock{{{"org.example.Game", UnblockOutcome::managed, at(1800), {}},
                         {"org.example.Chat", UnblockOutcome::heldLocked, at(60), {}},
                         {"firefox-esr", UnblockOutcome::unblocked, std::nullopt, {}},
                         {"firefx", UnblockOutcome::notBlocked, std::nullopt, {"firefox"}}}};
  // The second row's end is past its listed one (7200 against 3600), which brings in the clock
  // sentence, and listedUntil in JSON; the first row's equal ends leave both out.
  ListResult list{{{"org.example.Chat", at(300), at(300), false, {}},
                   {"firefox-esr", at(7200), at(3600), true, {1000u, "alice"}}}};
  FilterStatus broken;
  broken.running = true;
  broken.blockListProblem = "/etc/tey-filter/blocklist.plist is a directory";
  FilterStatus gone;
  // Both flags are set: an unreachable filter still counts as running. Its JSON has the pid but
  // neither the socket's path nor the reason.
  gone.running = gone.unreachable = true;
  gone.pid = 42;
  gone.control = "/run/tey-filter/control";
  gone.unreachableWhy = "cannot reach the filter: No such file or directory";
  FilterStatus failed;
  failed.failedAt = "2027-01-02T18:05:05Z";
  failed.failure = "exit-code";
  ExtensionStatus waiting;
  waiting.extensionFound = waiting.awaitingApproval = true;
  ExtensionStatus managed;
  managed.extensionFound = managed.extensionActive = true;
  managed.filterInstalled = managed.filterEnabled = true;
  managed.blocks = 2;
  managed.managed = FilterConfigurationFacts{true, "Example Corp", false};
  const char* chatLine = "org.example.Chat: blocked for alice until today 10:00 (2 hours left)\n";
  // In the list rows the padding is tested too: the longest ID has 16 characters and two spaces
  // follow it, so firefox-esr, with 11, gets seven. The raw strings leave out the final newline,
  // which follows as an ordinary literal.
  return {
      {"a user's own blocks, one kept and locked", mine, false,
       std::string(chatLine) +
           "firefox-esr: already blocked for alice until tomorrow 09:00 (1 day 1 hour left); a "
           "block is never shortened; locked until today 09:00\n",
       ""},
      {"the same as JSON", mine, true,
       R"([{"id":"org.example.Chat","until":1800007200.0,"outcome":"added","user":1000},)"
       R"({"id":"firefox-esr","until":1800090000.0,"outcome":"kept","lockedUntil":1800003600.0,"user":1000}])"
       "\n",
       ""},
      {"everyone's, locked to its end", everyones, false,
       "org.example.Chat: blocked until today 08:10 (10 minutes left); locked: no one can end it "
       "early\n",
       ""},
      {"unblock: refused ones on standard error, the rest on standard output", unblock, false,
       "firefox-esr: unblocked\nfirefx: was not blocked; did you mean firefox?\n",
       "tey-filter-ctl: org.example.Game is set by your administrator's policy, until today 08:30 "
       "(30 minutes left); only a change of the policy ends it\n"
       "tey-filter-ctl: org.example.Chat is locked and held until today 08:01 (1 minute left): the "
       "clock was set forward, so the block and its lock last the real time they had left; no one "
       "can end it early, an administrator included\n"},
      {"unblock as JSON: refused ones first", unblock, true,
       R"([{"id":"org.example.Game","wasBlocked":true,"managedUntil":1800001800.0},)"
       R"({"id":"org.example.Chat","wasBlocked":true,"lockedUntil":1800000060.0},)"
       R"({"id":"firefox-esr","wasBlocked":true},)"
       R"({"id":"firefx","wasBlocked":false,"didYouMean":["firefox"]}])"
       "\n",
       "tey-filter-ctl: org.example.Game is set by your administrator's policy, until today 08:30 "
       "(30 minutes left); only a change of the policy ends it\n"
       "tey-filter-ctl: org.example.Chat is locked and held until today 08:01 (1 minute left): the "
       "clock was set forward, so the block and its lock last the real time they had left; no one "
       "can end it early, an administrator included\n"},
      {"list", list, false,
       "org.example.Chat  blocked           until today 08:05 (5 minutes left)\n"
       "firefox-esr       blocked for alice until today 10:00 (2 hours left); the clock was set "
       "forward, so it lasts the real time it had left (the list says until today 09:00); set by "
       "your administrator's policy\n",
       ""},
      {"list, a lock that ends before its block",
       ListResult{{{"org.example.Chat", at(3600), at(3600), false, {}, at(600)},
                   {"a.b", at(7200), at(7200), false, {}, at(7200)}}},
       false,
       "org.example.Chat  blocked until today 09:00 (1 hour left); locked until today 08:10: no "
       "one can end it early before then\n"
       "a.b               blocked until today 10:00 (2 hours left); locked: no one can end it "
       "early\n",
       ""},
      {"list as JSON", list, true,
       R"([{"id":"org.example.Chat","until":1800000300.0,"untilText":"2027-01-15 08:05","secondsLeft":300.0},)"
       R"({"id":"firefox-esr","until":1800007200.0,"untilText":"2027-01-15 10:00","secondsLeft":7200.0,)"
       R"("listedUntil":1800003600.0,"managed":true,"user":1000,"userName":"alice"}])"
       "\n",
       ""},
      {"an empty list", ListResult{}, false, "No application is blocked.\n", ""},
      {"an empty list as JSON", ListResult{}, true, "[]\n", ""},
      {"status, its list broken", broken, false,
       "The filter is running.\nIts block list cannot be read: /etc/tey-filter/blocklist.plist is "
       "a directory. It goes on with the last list it read whole, and refuses changes until the "
       "file can be read again.\n",
       ""},
      {"status, unreachable, as JSON", gone, true,
       "{\"running\":true,\"reachable\":false,\"pid\":42}\n", ""},
      {"status, failed for good, as JSON", failed, true,
       "{\"running\":false,\"failedAt\":\"2027-01-02T18:05:05Z\",\"failure\":\"exit-code\"}\n", ""},
      {"status, stopped", FilterStatus{}, false,
       "The filter is not running. Start it: sudo systemctl start tey-filter\n", ""},
      {"the Mac's extension, waiting", waiting, false,
       "system extension: waiting for approval in System Settings\nfilter:           not "
       "installed\nblocks in force:  0\n",
       ""},
      {"the Mac's filter, managed, as JSON", managed, true,
       R"({"extensionActive":true,"awaitingApproval":false,"filterInstalled":true,)"
       R"("filterEnabled":true,"managed":true,"organization":"Example Corp","blocks":2})"
       "\n",
       ""},
      {"installed, aligned",
       InstalledResult{{{"firefox-esr", "Firefox ESR", "firefox-esr"}, {"org.x.Y", "Y", ""}}},
       false, "firefox-esr  Firefox ESR\norg.x.Y      Y\n", ""},
      {"installed, none matched, with what was meant",
       InstalledResult{{}, {{"firefox-esr", "Firefox ESR", ""}, {"org.x.Fire", "Fire", "f"}}},
       false,
       "No installed application matches. Did you mean firefox-esr (Firefox ESR) or org.x.Fire "
       "(Fire)?\n",
       ""},
      {"a refusal with its values", Refusal{RefusalCode::notADuration, {"soon"}}, false, "",
       "tey-filter-ctl: \"soon\" is not a duration: write it as 90s, 45m, 2h, 1h30m, 3d or 1w (at "
       "most ten years)\n"},
  };
}

// Clock times are written in the process's zone, so each test here runs with TZ set to UTC. The
// environment belongs to the whole process, so the old value is put back for whatever runs next.
class VerbResults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* zone = std::getenv("TZ")) before_ = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // A variable that was not set is removed again, as an empty TZ does not mean the same as none.
    // The tzset after it makes the C library take up the change.
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> before_;
};

TEST_F(VerbResults, RenderedAsTheCommandPrintsThem) {
  for (const auto& golden : goldenTable()) {
    SCOPED_TRACE(golden.name);
    const auto text = render(golden.result, {wallTimeFromSeconds(kNow), golden.json});
    EXPECT_EQ(text.out, golden.out);
    EXPECT_EQ(text.err, golden.err);
  }
}

// What the filter sends is what the asker reads back, whichever zone either is in: moments go
// as seconds, refusals as codes with their values.
TEST_F(VerbResults, TheProtocolCarriesThemAsData) {
  for (const auto& golden : goldenTable()) {
    SCOPED_TRACE(golden.name);
    if (std::holds_alternative<ExtensionStatus>(golden.result)) continue;  // the Mac's own
    const auto line = resultJson(golden.result);
    // A day's word in the line would mean that text for a reader, tied to a zone and a moment, had
    // got into the data.
    EXPECT_EQ(line.find("today"), std::string::npos) << line;
    // The parser returns an optional, so a line it cannot read fails this comparison as well.
    EXPECT_EQ(resultFromJson(line), golden.result);
    // The text fields stay empty: the result itself must survive the reply line, along with its
    // status.
    ControlReply reply{exitStatusOf(golden.result), "", "", golden.result};
    EXPECT_EQ(parseControlReply(controlReplyLine(reply)), reply);
  }
  const BlockRowData row{"firefox-esr", at(60), at(30), true, {7u, "bob"}};
  EXPECT_EQ(blockRowFromJson(blockRowJson(row)), row);
  // A reason this side does not know is still said, as far as its values go.
  const auto unknown = resultFromJson(R"({"refusal":{"code":"later","values":["why not"]}})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(refusalText(std::get<Refusal>(*unknown)), "why not");
  // In turn: nothing, an array in place of the object, a block without apps, a row without its
  // until, an unknown outcome, and two results in one object. An unknown outcome is turned down,
  // although an unknown refusal code is not.
  for (const char* bad :
       {"", "[]", R"({"block":{}})", R"({"list":{"rows":[{"id":"x"}]}})",
        R"({"block":{"apps":[{"id":"a","outcome":"maybe","until":1}]}})", R"({"a":{},"b":{}})"}) {
    EXPECT_FALSE(resultFromJson(bad).has_value()) << bad;
  }
}

TEST_F(VerbResults, ARequestAsksForDataAndAReplyFromBeforeItStillReads) {
  ControlRequest typed{Verb::list, {}, std::nullopt, true};
  typed.typed = true;
  EXPECT_EQ(parseControlRequest(controlRequestLine(typed)), Expected<ControlRequest>(typed));
  // The flag must be a JSON boolean; a string fails the whole request and is not read as true.
  EXPECT_FALSE(parseControlRequest(R"({"verb":"list","typed":"yes"})").ok());
  // A filter from before results answers with text alone.
  const auto old =
      parseControlReply(R"({"status":0,"out":"No application is blocked.\n","err":""})");
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->result.has_value());
  EXPECT_EQ(old->out, "No application is blocked.\n");
  // Typed rows come in their own part lines, apart from the text's.
  EXPECT_EQ(parseControlReplyRows(controlReplyRowsLine("{\"id\":\"a\"}\n")), "{\"id\":\"a\"}\n");
  // Each parser turns down the other's line, so a reader can tell which kind it holds.
  EXPECT_FALSE(parseControlReplyPart(controlReplyRowsLine("x")).has_value());
  EXPECT_FALSE(parseControlReplyRows(controlReplyPartLine("x")).has_value());
}

TEST_F(VerbResults, ExitStatusesAreTheCommands) {
  EXPECT_EQ(exitStatusOf(BlockResult{}), 0);
  // Nothing to end is not a failure; the locked block on the next line is, because it was refused.
  EXPECT_EQ(exitStatusOf(UnblockResult{{{"a", UnblockOutcome::notBlocked, {}, {}}}}), 0);
  EXPECT_EQ(exitStatusOf(UnblockResult{{{"a", UnblockOutcome::locked, at(5), {}}}}), 1);
  EXPECT_EQ(exitStatusOf(FilterStatus{}), 1);
  // Refusals split by code: a missing duration is bad input and gives 2, while a request that was
  // denied gives 1.
  EXPECT_EQ(exitStatusOf(Refusal{RefusalCode::sayHowLong, {}}), 2);
  EXPECT_EQ(exitStatusOf(Refusal{RefusalCode::notAllowed, {"no", ""}}), 1);
}

}  // namespace
}  // namespace tey
