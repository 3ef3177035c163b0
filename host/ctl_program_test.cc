// tey-filter-ctl as a user runs it, on real configuration files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/plist_reader.h"
#include "common/testing/cgroup_tree.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/identity/unit_names.h"

namespace tey {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// The two output streams are kept apart, so a test can require that an answer comes on one and a
// refusal on the other.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// The applications "installed" for the command: desktop files in a data folder of the test's.
void installApps(const TempDir& dir, const std::vector<std::string>& ids) {
  // An application's name is its ID with " app" added, so org.example.App is shown as
  // "org.example.App app". The expected outputs further down spell these names out.
  for (const auto& id : ids) {
    dir.write("share/applications/" + id + ".desktop",
              "[Desktop Entry]\nType=Application\nName=" + id + " app\nIcon=" + id +
                  "\nExec=/bin/true\n");
  }
}

// Both variables point at the same test folder, so the applications of the machine running the
// test do not show up in matches or suggestions. The folder is named twice, yet the tests of
// "installed" expect an application in it to be listed once.
std::vector<std::string> installedEnvironment(const TempDir& dir) {
  const auto share = (dir.path() / "share").string();
  return {"XDG_DATA_DIRS=" + share, "XDG_DATA_HOME=" + share};
}

// GoogleTest builds a fresh fixture for each test, so a test starts with its own folder, the same
// installed applications and no block list yet.
class CtlProgramTest : public ::testing::Test {
 protected:
  // The expected outputs depend on this set: org.example.A and org.example.App share a prefix for
  // the pattern test, and org.mozilla.Thunderbird is the long ID that column widths and spelling
  // suggestions are checked against.
  CtlProgramTest() {
    installApps(dir_, {"org.example.Editor", "com.example.Chat", "org.example.New", "org.example.A",
                       "org.example.App", "org.mozilla.Thunderbird"});
  }
  // Puts the program and --config in front of the arguments, so a test writes just what follows,
  // including global options such as --json. The vector is taken by value because it is changed
  // here.
  Result ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), {TEY_FILTER_CTL, "--config", config()});
    testing::SpawnedProgram program(dir_.path().string(), args, {"", installedEnvironment(dir_)});
    // Wait first: the output is complete once the program has ended.
    const int status = program.wait();
    return {status, program.out(), program.err()};
  }
  // The fixture names this file but does not create it, so its absence after a run shows that the
  // command wrote nothing.
  std::string config() const { return (dir_.path() / "blocklist.plist").string(); }
  // Reads the block list straight from disk instead of through the command, so what was written is
  // checked independently of "list". An unreadable file is recorded as a failure and gives an
  // empty dictionary.
  PlistDictionary read() const {
    auto value = readPropertyListFile(config(), 1 << 20);
    EXPECT_TRUE(value.has_value());
    return value ? std::get<PlistDictionary>(value->value) : PlistDictionary{};
  }
  // Seconds since the epoch with a fraction, the same scale as "until" in the command's JSON, so
  // the two can be compared directly.
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  TempDir dir_;
};

// An end given as a time of day says which day it falls on; one that passed hours ago today is
// asked about, not taken for tomorrow.
TEST_F(CtlProgramTest, AnEndSaysItsDay) {
  // The day and the time are one argument, as a shell passes them when quoted.
  auto r = ctl({"block", "org.example.Editor", "--until", "tomorrow 09:00"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("org.example.Editor: blocked until tomorrow 09:00 ("));
  r = ctl({"block", "org.example.Editor", "--for", "3d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("until today"))) << "three days on is a date";
  EXPECT_THAT(r.out, Not(HasSubstr("until tomorrow")));
  // Hours or only minutes before now, on a clock where that is still today: refused with the
  // way out, never taken for a day's block.
  for (const int ago : {10 * 3600, 120}) {
    // Ten hours tests a time long past and two minutes a recent one. The clock text drops the
    // seconds, so the second case lies between 120 and 179 seconds back and is still in the past.
    const std::time_t earlier = static_cast<std::time_t>(now()) - ago;
    std::tm local{};
    ::localtime_r(&earlier, &local);
    const std::time_t current = static_cast<std::time_t>(now());
    std::tm today{};
    ::localtime_r(&current, &today);
    // Skips a case that falls on the day before. At 08:00, ten hours ago is 22:00 yesterday, and
    // "22:00" would rightly mean tonight; two minutes ago is still today and is tested.
    if (local.tm_yday != today.tm_yday) continue;
    char clock[8];
    std::strftime(clock, sizeof(clock), "%H:%M", &local);
    r = ctl({"block", "org.example.Editor", "--until", clock});
    EXPECT_EQ(r.status, 2) << ago;
    EXPECT_THAT(r.err, HasSubstr("has passed today; for tomorrow, write --until \"tomorrow "));
  }
}

TEST_F(CtlProgramTest, BlocksOnlyGetLongerAndUnblockEndsThem) {
  // Taken before the command runs, so the end it computes is slightly later than start plus the
  // duration. The tolerance of 5 seconds below covers that delay.
  const double start = now();
  auto r = ctl({"block", "org.example.Editor", "com.example.Chat", "--for", "2h"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("org.example.Editor: blocked until"));
  EXPECT_THAT(r.out, HasSubstr("(2 hours left)"));

  // 30 minutes is shorter than the 2 hours already set, so the outcome is "kept" and the reported
  // end is still the first one, start + 7200, not start + 1800.
  r = ctl({"--json", "block", "org.example.Editor", "--for", "30m"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json[0]["outcome"], "kept");
  const double twoHours = json[0]["until"];
  EXPECT_NEAR(twoHours, start + 7200, 5);

  // A day, 86400 seconds, reaches past the end at 7200, so this time the end moves.
  r = ctl({"--json", "block", "org.example.Editor", "--for", "1d"});
  json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json[0]["outcome"], "extended");
  EXPECT_NEAR(static_cast<double>(json[0]["until"]), start + 86400, 5);

  r = ctl({"--json", "list"});
  json = nlohmann::json::parse(r.out);
  // Chat still ends after 2 hours and Editor now after a day, so Chat leads although Editor was
  // named first. The size is asserted before the entries are indexed.
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["id"], "com.example.Chat") << "soonest end first";
  EXPECT_EQ(json[1]["id"], "org.example.Editor");
  EXPECT_THAT(ctl({"list"}).out, ContainsRegex("org.example.Editor +blocked +until"));

  // Unblocking an ID that has no block is not an error: it gets its own line, the other ID is
  // still unblocked and the status stays 0.
  r = ctl({"unblock", "com.example.Chat", "org.never.Blocked"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("com.example.Chat: unblocked"));
  EXPECT_THAT(r.out, HasSubstr("org.never.Blocked: was not blocked"));
  EXPECT_EQ(nlohmann::json::parse(ctl({"--json", "list"}).out).size(), 1u);
}

TEST_F(CtlProgramTest, KeepsUnknownKeysAndPrunesEndedBlocks) {
  // The list holds one block that ended at 1000 seconds after the epoch, in 1970, one that runs
  // until the start of 2100 (4102444800), and two keys beside "blocked" that an edit must carry
  // over.
  dir_.write("blocklist.plist",
             testing::xmlPlist("<dict><key>note</key><string>mine</string>"
                               "<key>blocked</key><dict>"
                               "<key>org.example.Ended</key><integer>1000</integer>"
                               "<key>org.example.Later</key><integer>4102444800</integer>"
                               "</dict><key>x-future</key><array><true/></array></dict>"));
  // Blocking a third application makes the command rewrite the list. The ended block has to go as
  // a side effect of that, without being named.
  ASSERT_EQ(ctl({"block", "org.example.New", "--until", "2030-01-01 12:00"}).status, 0);
  const auto vendor = read();
  EXPECT_EQ(*vendor.find("note"), PlistValue("mine"));
  EXPECT_EQ(*vendor.find("x-future"), PlistValue(PlistArray{PlistValue(true)}));
  // This is a reference into the dictionary held by vendor, so vendor must stay alive while the
  // entries are checked.
  const auto& blocked = *vendor.find("blocked")->as<PlistDictionary>();
  EXPECT_EQ(blocked.find("org.example.Ended"), nullptr);
  // The value is compared as a 64-bit integer, so the later block must keep its number and its
  // type through the rewrite.
  EXPECT_EQ(*blocked.find("org.example.Later"), PlistValue(std::int64_t{4102444800}));
  EXPECT_NE(blocked.find("org.example.New"), nullptr);
}

TEST_F(CtlProgramTest, BadInputIsRefusedWithExitStatusTwoAndTouchesNothing) {
  // Most block cases name org.example.A, which is installed, so that the refusal comes from the
  // end given and not from an unknown ID. The rest cover malformed or missing IDs, bad process
  // numbers, extra words, unknown commands and options, and no command at all.
  const std::vector<std::vector<std::string>> cases = {
      {"block", "org.example.A"},
      {"block", "org.example.A", "--for", "2h", "--until", "18:30"},
      {"block", "org.example.A", "--for", "soon"},
      {"block", "org.example.A", "--for", "-2h"},
      {"block", "org.example.A", "--until", "25:00"},
      {"block", "org.example.A", "--until", "2001-01-01 10:00"},
      {"block", "two words", "--for", "2h"},
      {"block", "--for", "2h"},
      {"block", "com.pelmo.tey", "--for", "2h"},
      {"block", "-rf", "--for", "2h"},
      {"unblock"},
      {"why", "abc"},
      {"why", "0"},
      {"list", "extra"},
      {"frobnicate"},
      {},
      {"list", "--bogus"},
  };
  for (const auto& args : cases) {
    // Joins the arguments so that a failure message shows which case it was.
    std::string line;
    for (const auto& a : args) line += a + " ";
    const auto r = ctl(args);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_THAT(r.err, HasSubstr("tey-filter-ctl: ")) << line;
  }
  // Neither end and both ends are different slips, and are told apart.
  const std::pair<std::vector<std::string>, std::string> ends[] = {
      {{"block", "org.example.A"}, "say how long: --for DURATION or --until TIME"},
      {{"block", "org.example.A", "--for", "2h", "--until", "18:30"},
       "--for and --until both say when the block ends: give only one of them"},
      {{"block", "org.example.A", "--until", "tomorrow 09:00", "--for", "soon"},
       "--for and --until both say when the block ends: give only one of them"},
  };
  // In the third case "soon" is not a duration either, but the clash of the two options is what
  // gets reported. The whole error text is compared, so nothing else may be printed with it.
  for (const auto& [args, said] : ends) {
    const auto r = ctl(args);
    EXPECT_EQ(r.status, 2) << said;
    EXPECT_EQ(r.err, "tey-filter-ctl: " + said + "\n");
  }
  // All the runs above shared this folder, so one check at the end covers them together.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(CtlProgramTest, AFileItCannotReadIsLeftAsItIs) {
  // The dictionary and the list are cut off in the middle, as in a damaged file.
  const std::string broken = "<plist><dict><key>blocked</key>";
  dir_.write("blocklist.plist", broken);
  const auto r = ctl({"block", "org.example.A", "--for", "2h"});
  // Status 1 stands for a failure met while doing the work; status 2 is for arguments that are
  // refused, as in the test above.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("left as it is"));
  EXPECT_EQ(testing::readFile(config()), broken);

  // This file is a well-formed property list, but "blocked" holds true where a dictionary belongs.
  // Unblocking must fail on it as well, rather than report that nothing was blocked.
  dir_.write("blocklist.plist", testing::xmlPlist("<dict><key>blocked</key><true/></dict>"));
  EXPECT_EQ(ctl({"unblock", "org.example.A"}).status, 1);
}

TEST_F(CtlProgramTest, ConcurrentEditsLoseNothing) {
  // Twelve processes edit the same list at once. If two read the same state and the later writer
  // replaced the earlier one's file, entries would be lost.
  constexpr int kEditors = 12;
  std::vector<std::unique_ptr<testing::SpawnedProgram>> editors;
  for (int i = 0; i < kEditors; ++i) {
    // The numbered IDs, org.example.App0 to org.example.App11, are not installed, so --force is
    // needed. The programs are all started in this loop and waited for in the next; waiting here
    // would run them one after another and test nothing.
    editors.push_back(std::make_unique<testing::SpawnedProgram>(
        dir_.path().string(),
        std::vector<std::string>{TEY_FILTER_CTL, "--config", config(), "block",
                                 "org.example.App" + std::to_string(i), "--for", "1h", "--force"}));
  }
  for (auto& editor : editors) EXPECT_EQ(editor->wait(), 0) << editor->err();
  // A lost edit would leave fewer than twelve entries even though the editors all reported
  // success.
  EXPECT_EQ(read().find("blocked")->as<PlistDictionary>()->size(), std::size_t{kEditors});
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // A lock file may remain beside the list, such as .blocklist.plist.lock. Another name with
    // that prefix counts as a leftover.
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(!name.starts_with(".blocklist.plist.") || name.ends_with(".lock"))
        << "a temporary file was left: " << entry.path();
  }
}

TEST_F(CtlProgramTest, WhyNamesTheIdsOfARealProcess) {
  // A private copy of sleep has a path of its own, so the block by executable applies to this
  // program and not to the system's sleep.
  const auto sleeper = (dir_.path() / "bin/sleeper").string();
  testing::copyExecutable("/bin/sleep", sleeper);
  // The sleeper stands for an application: never a system service's, whoever runs the test.
  std::string why;
  // This must come before the child is started, because a child process begins in its parent's
  // cgroup. The test is skipped if moving failed and the current cgroup belongs to a system
  // service.
  const auto own = testing::enterOwnCgroup(why);
  if (!own && isSystemService(testing::CgroupTree::ofThisProcess())) {
    GTEST_SKIP() << "the test runs in a system service's cgroup and cannot leave it: " << why;
  }
  // Sleeping for 30 seconds keeps the process alive while the commands below look at it.
  testing::ChildProcess child(sleeper, {"30"});
  // The kernel reports a running executable by its resolved path, so the ID is built from the
  // canonical path in case the temporary folder is reached through a symbolic link.
  ASSERT_EQ(
      ctl({"block", "exe:" + std::filesystem::canonical(sleeper).string(), "--for", "1h"}).status,
      0);
  auto r = ctl({"--json", "why", std::to_string(child.pid())});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json["verdict"], "blocked");
  // The ID taken from the executable is expected last in the list of IDs.
  EXPECT_EQ(json["ids"].back()["source"], "executable");
  EXPECT_THAT(ctl({"why", std::to_string(child.pid())}).out, HasSubstr("verdict: blocked by exe:"));
  // The number is saved before the child is stopped, to ask about it afterwards. A well-formed
  // number without a process gives status 1, while "why abc" is refused with 2.
  const pid_t gone = child.pid();
  child.stop();
  EXPECT_EQ(ctl({"why", std::to_string(gone)}).status, 1);
}

// A mistyped --config must not read as "nothing is blocked".
TEST_F(CtlProgramTest, AMissingBlockListThatWasNamedIsAFailure) {
  // The first element spells out its type because a braced list alone gives the compiler nothing
  // to deduce it from. The last case asks about the test's own running process, so the failure is
  // due to the missing list and not to a missing process.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"},
                                               {"--json", "list"},
                                               {"why", std::to_string(::getpid())}}) {
    const auto r = ctl(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_THAT(r.err, HasSubstr("there is no block list " + config())) << args.back();
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("No application is blocked")));
  }
  // Blocking makes it.
  ASSERT_EQ(ctl({"block", "org.example.App", "--for", "1h"}).status, 0);
  // The same command that failed above now succeeds, since blocking created the list.
  EXPECT_EQ(ctl({"list"}).status, 0);
  // This run gets no --config: asking for the version needs no block list.
  testing::SpawnedProgram version(dir_.path().string(), {TEY_FILTER_CTL, "--version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "tey-filter-ctl " TEY_VERSION "\n");
}

// Blocking an ID that nothing installed has would block nothing: refused with the closest
// installed ones, unless forced.
TEST_F(CtlProgramTest, AnIdNoInstalledApplicationHasIsRefusedWithSuggestions) {
  // The ID differs from the installed one in case and by the suffix "-esr", and is still close
  // enough to be suggested.
  auto r = ctl({"block", "org.mozilla.thunderbird-esr", "--for", "1h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err,
              HasSubstr("no installed application has the ID org.mozilla.thunderbird-esr; "
                        "did you mean org.mozilla.Thunderbird (org.mozilla.Thunderbird app)?"));
  EXPECT_FALSE(std::filesystem::exists(config()));
  // A slip of one letter, in the second of two IDs.
  r = ctl({"block", "org.example.App", "org.mozilla.Thunderbrid", "--for", "1h"});
  // The first ID is valid and installed, yet the command refuses as a whole. The IDs are checked
  // before the list is written.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("no installed application has the ID org.mozilla.Thunderbrid; "
                               "did you mean org.mozilla.Thunderbird"));
  EXPECT_FALSE(std::filesystem::exists(config())) << "nothing is blocked when one ID is refused";
  r = ctl({"block", "com.example.Nothing", "--for", "1h"});
  // No installed ID is close to this one, so the message points to the command that lists them
  // instead of guessing.
  EXPECT_THAT(r.err, HasSubstr("has the ID com.example.Nothing (tey-filter-ctl installed"));
  // An ID that starts with exe: is checked against the file system, not against the installed
  // applications.
  r = ctl({"block", "exe:/nonexistent/program", "--for", "1h"});
  EXPECT_THAT(r.err, HasSubstr("there is no file /nonexistent/program"));
  EXPECT_EQ(ctl({"block", "com.example.Nothing", "--for", "1h", "--force"}).status, 0);
  // The option belongs to certain commands; "list" refuses it instead of ignoring it.
  EXPECT_EQ(ctl({"list", "--force"}).status, 2);

  // Patterns match regardless of case and inside the ID: "EXAMPLE.a" finds org.example.A and
  // org.example.App but not org.example.Editor or com.example.Chat. The names start two spaces
  // after the longest ID found, 15 + 2 = 17 columns in.
  r = ctl({"installed", "EXAMPLE.a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "org.example.A    org.example.A app\norg.example.App  org.example.App app\n");
  r = ctl({"--json", "installed", "chat"});
  EXPECT_EQ(r.out,
            "[{\"id\":\"com.example.Chat\",\"name\":\"com.example.Chat app\",\"icon\":"
            "\"com.example.Chat\"}]\n");
}

// list says which blocks are locked, and its columns line up whatever the IDs' lengths.
TEST_F(CtlProgramTest, ListShowsLocksInColumnsThatLineUp) {
  ASSERT_EQ(ctl({"block", "org.example.A", "--for", "1h", "--locked"}).status, 0);
  ASSERT_EQ(ctl({"block", "org.mozilla.Thunderbird", "--for", "2h"}).status, 0);
  const auto r = ctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  // Splits the output at its newlines. The condition sets end before the body uses it, and text
  // without a closing newline would not be counted as a line.
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The longer ID has 23 characters, so the second column starts at 25: org.example.A, with 13, is
  // followed by 12 spaces.
  EXPECT_THAT(lines[0], StartsWith("org.example.A            blocked until "));
  EXPECT_THAT(lines[0], ::testing::EndsWith("; locked: no one can end it early"));
  EXPECT_THAT(lines[1], StartsWith("org.mozilla.Thunderbird  blocked until "));
  EXPECT_EQ(lines[0].find(" (", 0), lines[1].find(" (", 0)) << r.out;
  EXPECT_THAT(lines[1], Not(HasSubstr("; locked")));
  const auto json = nlohmann::json::parse(ctl({"--json", "list"}).out);
  ASSERT_EQ(json.size(), 2u);
  // The lock lasts exactly as long as the block it was given with. An unlocked block leaves the
  // key out rather than giving an empty value.
  EXPECT_EQ(json[0]["lockedUntil"], json[0]["until"]);
  EXPECT_FALSE(json[1].contains("lockedUntil"));
}

// A slip in a pattern or in the command's own word is answered with what was likely meant.
TEST_F(CtlProgramTest, SlipsInWordsGetSuggestions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // its first line
  };
  // A pattern that matches nothing is an answer: status 0 and text on the output stream. An
  // unknown command is an error: status 2 and text on the error stream. A word like frobnicate,
  // close to no command, gets no suggestion.
  const Case cases[] = {
      {{"installed", "thunderbrd"},
       0,
       "No installed application matches. Did you mean org.mozilla.Thunderbird "
       "(org.mozilla.Thunderbird app)?\n",
       ""},
      {{"installed", "zzzqqq"}, 0, "No installed application matches.\n", ""},
      {{"blok", "org.example.App", "--for", "1h"},
       2,
       "",
       "tey-filter-ctl: unknown command blok (did you mean block?)"},
      {{"unblcok", "org.example.App"},
       2,
       "",
       "tey-filter-ctl: unknown command unblcok (did you mean unblock?)"},
      {{"frobnicate"}, 2, "", "tey-filter-ctl: unknown command frobnicate"},
  };
  for (const auto& c : cases) {
    const auto r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // Just the first line is compared, so more help may follow it. When nothing was printed, find
    // gives npos and substr returns the empty string, which matches an empty err.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << c.args[0];
  }
  // The misspelt "blok" came with a complete set of arguments, so this also shows that a
  // suggestion is not carried out.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

// A recurring block is a systemd timer and service that systemd itself accepts.
TEST_F(CtlProgramTest, SchedulesAreTimersSystemdAccepts) {
  // The units go to a folder of the test's own, so the schedules of the person running the test
  // are not touched.
  const auto units = (dir_.path() / "units").string();
  auto r = ctl({"schedule", "add", "org.example.Editor", "com.example.Chat", "--on",
                "Mon..Fri 09:00", "--for", "3h", "--name", "work", "--unit-dir", units});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("schedule work: block org.example.Editor and 1 more for 3h"));
  const auto timer = units + "/tey-block-work.timer";
  const auto service = units + "/tey-block-work.service";
  // The service runs the block command again and passes the calendar time on as --window, which
  // lets a late start be cut to the time left. The "--" ends the options, so what follows can only
  // be read as IDs.
  EXPECT_THAT(testing::readFile(service),
              HasSubstr("\" block --force --for \"3h\" --window \"Mon..Fri 09:00\" -- "
                        "\"org.example.Editor\" \"com.example.Chat\"\n"));
  // The check by systemd itself is made where its tool is installed; the rest of the test runs
  // without it.
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    testing::SpawnedProgram verify(dir_.path().string(),
                                   {"systemd-analyze", "verify", timer, service});
    EXPECT_EQ(verify.wait(), 0) << verify.err();
  }
  r = ctl({"schedule", "list", "--unit-dir", units});
  EXPECT_THAT(r.out, StartsWith("work: org.example.Editor and com.example.Chat blocked for 3h at "
                                "Mon..Fri 09:00"));
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    EXPECT_THAT(r.out, HasSubstr(" (next: ")) << "when systemd next starts it";
  }
  r = ctl({"--json", "schedule", "list", "--unit-dir", units});
  // Parsing with exceptions turned off gives a value that is not an array when the output is not
  // JSON, so the assertion below can print that output.
  const auto listed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << r.out;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "work");
  EXPECT_EQ(listed[0]["ids"], (nlohmann::json{"org.example.Editor", "com.example.Chat"}));
  EXPECT_EQ(listed[0]["on"], "Mon..Fri 09:00");
  EXPECT_EQ(listed[0]["for"], "3h");
  // A schedule named by its one ID says it once.
  ASSERT_EQ(ctl({"schedule", "add", "org.example.Editor", "--on", "daily", "--for", "1h",
                 "--unit-dir", units})
                .status,
            0);
  // Without --name the schedule takes its ID as its name, so the line begins "ID: blocked" and not
  // "ID: ID blocked".
  EXPECT_THAT(ctl({"schedule", "list", "--unit-dir", units}).out,
              StartsWith("org.example.Editor: blocked for 1h at daily"));
  // Removing it leaves "work" as the one schedule for the checks that follow.
  ASSERT_EQ(ctl({"schedule", "remove", "org.example.Editor", "--unit-dir", units}).status, 0);

  // What could change what the unit does is refused before anything is written.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--on", "daily\nExecStartPre=/bin/sh", "--for", "1h"},
        {"--on", "%h", "--for", "1h"},
        {"--on", "daily", "--for", "1h", "--name", "../../x"},
        {"--on", "daily", "--for", "forever"},
        {"--on", "daily"}}) {
    // The bad options are added to a command that is otherwise complete. The newline would put a
    // second directive into the unit, %h is a specifier that systemd expands, and "../../x" would
    // lead out of the unit folder.
    std::vector<std::string> args = {"schedule", "add", "org.example.A", "--unit-dir", units};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(ctl(args).status, 2) << bad[1];
  }
  EXPECT_EQ(ctl({"schedule", "add", "org.example.A", "--on", "daily", "--for", "1h", "--name",
                 "work", "--unit-dir", units})
                .status,
            1)
      << "a name in use";

  // "wrok" is a well-formed name that no schedule has, so this is a failure with status 1, not a
  // refusal of the arguments.
  r = ctl({"schedule", "remove", "wrok", "--unit-dir", units});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no schedule is named wrok; did you mean work?"));
  r = ctl({"schedule", "remove", "work", "--unit-dir", units});
  EXPECT_EQ(r.status, 0);
  // A schedule is two files, and removing it must delete both; a second removal then finds nothing
  // and fails.
  EXPECT_FALSE(std::filesystem::exists(timer));
  EXPECT_FALSE(std::filesystem::exists(service));
  EXPECT_EQ(ctl({"schedule", "list", "--unit-dir", units}).out, "No block is scheduled.\n");
  EXPECT_EQ(ctl({"schedule", "remove", "work", "--unit-dir", units}).status, 1);
}

// A schedule's block, started late (the person logged in after its start), covers what is left
// of its window; started after the window, it blocks nothing.
TEST_F(CtlProgramTest, AScheduledBlockStartedLateCoversWhatIsLeftOfItsWindow) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  // Makes a daily calendar expression in local time whose latest occurrence was the given number
  // of seconds ago, such as "*-*-* 14:05:09". As the date is a wildcard, this also holds just
  // after midnight, when that occurrence was yesterday.
  const auto calendarAgo = [&](int seconds) {
    const std::time_t at = static_cast<std::time_t>(now()) - seconds;
    std::tm local{};
    ::localtime_r(&at, &local);
    char text[32];
    std::strftime(text, sizeof(text), "*-*-* %H:%M:%S", &local);
    return std::string(text);
  };
  const double start = now();
  auto r = ctl({"--json", "block", "org.example.Late", "--force", "--for", "3h", "--window",
                calendarAgo(3600)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto json = nlohmann::json::parse(r.out);
  const double until = json[0]["until"];
  // The window opened at start - 3600 and lasts 10800 seconds, so it closes at start + 7200. A
  // full three hours counted from now would give start + 10800.
  EXPECT_NEAR(until, start + 7200, 5) << "three hours from an hour ago";

  r = ctl(
      {"block", "org.example.Missed", "--force", "--for", "3h", "--window", calendarAgo(4 * 3600)});
  // This window opened four hours ago and closed one hour ago. Missing it is not a failure, so the
  // status is 0 and the list stays without the ID.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("is closed now; nothing is blocked"));
  EXPECT_THAT(ctl({"list"}).out, ::testing::Not(HasSubstr("org.example.Missed")));
  // A window gets its length from --for, so it cannot be combined with --until, and "unblock" does
  // not take it.
  EXPECT_EQ(ctl({"block", "org.example.A", "--window", "daily", "--until", "18:00"}).status, 2);
  EXPECT_EQ(ctl({"unblock", "org.example.A", "--window", "daily"}).status, 2);
}

// Another user's process (root's, this test's) hides its executable; why says so instead of
// guessing.
TEST_F(CtlProgramTest, WhyAsAnotherUserSaysWhatItCannotSee) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(ctl({"block", "org.example.App", "--for", "1h"}).status, 0);
  // Opens the folder and the list to the other user, so the failure below comes from the process
  // and not from an unreadable list. The block above has to run first, because it creates the
  // file.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(config(), std::filesystem::perms::all);
  // setpriv drops the user, the group and the extra groups before it runs the command. The process
  // asked about is the test itself, which still belongs to root.
  testing::SpawnedProgram why(dir_.path().string(), {"setpriv", "--reuid=65534", "--regid=65534",
                                                     "--clear-groups", TEY_FILTER_CTL, "--config",
                                                     config(), "why", std::to_string(::getpid())});
  EXPECT_EQ(why.wait(), 1);
  EXPECT_THAT(why.err(), HasSubstr("the executable of process " + std::to_string(::getpid()) +
                                   " cannot be read"));
  EXPECT_THAT(why.err(), HasSubstr("run as root"));
  // No verdict may be printed, since one reached without the executable could miss a block by its
  // path.
  EXPECT_THAT(why.out(), ::testing::Not(HasSubstr("verdict")));
}

TEST_F(CtlProgramTest, WritesAConfigurationProfileForMacs) {
  const auto profile = (dir_.path() / "focus.mobileconfig").string();
  auto r = ctl({"profile", "com.example.Chat", "--for", "2h", "--team-id", "ABCDE12345", "--name",
                "Focus", "--output", profile});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("for the team ABCDE12345"));
  auto value = readPropertyListFile(profile, 1 << 20);
  ASSERT_TRUE(value.has_value());
  // "Configuration" is the payload type that marks the top level of an Apple configuration
  // profile.
  EXPECT_EQ(*std::get<PlistDictionary>(value->value).find("PayloadType")->as<std::string>(),
            "Configuration");
  EXPECT_FALSE(std::filesystem::exists(config())) << "a profile leaves the block list alone";

  // The folders "no" and "such" do not exist and the command does not create them, so the system's
  // own error text is passed on with status 1.
  r = ctl({"profile", "com.example.Chat", "--for", "2h", "--team-id", "ABCDE12345", "--output",
           (dir_.path() / "no" / "such" / "x.mobileconfig").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("No such file or directory"));
  r = ctl({"install"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("Mac companion"));
}

// The command words what the filter answers in its own time zone, not the filter's: a person
// whose TZ differs from the service's sees one clock. The filter runs in a process of its own,
// thirteen and a half hours away.
TEST_F(CtlProgramTest, TimesAreInTheCommandsTimeZoneNotTheFilters) {
  // In POSIX zone strings the sign counts westward: PST+8 is UTC-8 and IST-5:30 is UTC+5:30, which
  // makes 13.5 hours between them. Neither string has a summer time rule, so the distance is the
  // same all year.
  constexpr const char* kFilterZone = "TZ=PST+8";
  constexpr const char* kCommandZone = "TZ=IST-5:30";
  const auto control = (dir_.path() / "run/control").string();
  testing::SpawnedProgram filter(dir_.path().string(), {CONTROL_STAND_IN, control, config()},
                                 {"", {kFilterZone}});
  // The filter has to be listening before the first command tries to reach it through the control
  // path.
  ASSERT_TRUE(filter.waitFor("listening", false)) << filter.err();
  // Works like ctl, but reaches the filter through --control instead of opening the list with
  // --config, and adds the time zone to the command's environment.
  const auto ctlIn = [&](const char* zone, std::vector<std::string> args) {
    args.insert(args.begin(), {TEY_FILTER_CTL, "--control", control});
    auto env = installedEnvironment(dir_);
    env.emplace_back(zone);
    testing::SpawnedProgram program(dir_.path().string(), args, {"", env});
    const int status = program.wait();
    return Result{status, program.out(), program.err()};
  };
  // The list's end as a process in that zone words it ("2027-01-03 18:30").
  const auto shownIn = [&](const char* zone) {
    // Output that is not a list of one row is recorded as a failure, and an empty list gives an
    // empty string.
    const auto r = ctlIn(zone, {"--json", "list"});
    const auto rows = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(rows.is_array() && rows.size() == 1) << r.out << r.err;
    return rows.is_array() && !rows.empty() ? rows[0].value("untilText", "") : std::string();
  };

  auto r = ctlIn(kCommandZone, {"block", "org.example.Editor", "--for", "2h"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ours = shownIn(kCommandZone);
  const std::string theirs = shownIn(kFilterZone);
  // These assertions guard the rest: an empty text has no last five characters to take, and if
  // both zones gave the same text, the checks below would prove nothing.
  ASSERT_FALSE(ours.empty());
  ASSERT_NE(ours, theirs);
  // "2027-01-03 18:30": the answer to the block and the list say the time of day the same way.
  const std::string ourTime = ours.substr(ours.size() - 5);
  // The last five characters are the time of day. The zones are 13.5 hours apart, so the two times
  // differ by half an hour in their minutes and cannot be equal.
  const std::string theirTime = theirs.substr(theirs.size() - 5);
  EXPECT_THAT(r.out, HasSubstr("org.example.Editor: blocked until "));
  EXPECT_THAT(r.out, HasSubstr(ourTime)) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(theirTime))) << r.out;
  r = ctlIn(kCommandZone, {"list"});
  EXPECT_THAT(r.out, HasSubstr(ourTime)) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr(theirTime))) << r.out;
  // On SIGTERM the filter is expected to end by itself with status 0, and the signal has to come
  // before the wait, or the test would hang.
  filter.signal(SIGTERM);
  EXPECT_EQ(filter.wait(), 0) << filter.err();
}

}  // namespace
}  // namespace tey
