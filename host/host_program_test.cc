// tey-filter-host run as a user runs it: a real child process, real files, real signals.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

extern char** environ;

namespace tey {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

using testing::readFile;

// getline drops the newline, and a final newline adds no empty line: "a\nb\n" gives two lines, an
// empty text none. Empty lines in between are kept, so an index still matches a line's place in
// the output.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The host started with standard input from a file and its output into files; prefix runs it
// through another program (e.g. unshare).
class HostRun : public testing::SpawnedProgram {
 public:
  // Each test declares its TempDir before the run, so that the run is destroyed first, while the
  // folder that holds its files still exists. A non-empty input becomes the host's standard input,
  // which "--trace -" reads.
  HostRun(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "",
          const std::vector<std::string>& prefix = {}, std::vector<std::string> env = {})
      : SpawnedProgram(dir.path().string(), argv(args, prefix), Options{input, std::move(env)}) {}

  // The log is searched from its beginning, so a text that was already logged once needs a count
  // of 2 to wait for its next appearance.
  bool waitForErr(const std::string& text, int count = 1) const {
    return waitFor(text, true, count);
  }

 private:
  // The prefix comes first, then the host, then its own arguments: the prefix {"unshare", "--net"}
  // gives "unshare --net HOST ARGS". With no prefix the host is itself the program started.
  static std::vector<std::string> argv(const std::vector<std::string>& args,
                                       const std::vector<std::string>& prefix) {
    std::vector<std::string> all = prefix;
    all.push_back(TEY_FILTER_HOST);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// Compares the whole output with the stored answers, line by line and in order, so a change in the
// wording or the field order of a verdict needs the expected file changed as well.
TEST(HostProgram, ReplaysTheExampleScenario) {
  TempDir dir;
  const std::string examples = std::string(TEY_SOURCE_DIR) + "/examples";
  HostRun run(dir, {"--trace", examples + "/scenario.jsonl", "--root", examples + "/macos",
                    "--explain", "--format", "json"});
  EXPECT_EQ(run.wait(), 0) << run.err();
  const auto expected = linesOf(readFile(examples + "/scenario.expected.jsonl"));
  const auto actual = linesOf(run.out());
  // Must be an ASSERT: with fewer lines than expected the loop below would read past the end of
  // actual.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(actual[i], expected[i]) << "line " << i + 1;
}

// A bad line costs only itself: the replay goes on to the end, and the exit status of 1 tells that
// something was refused.
TEST(HostProgram, ReportsEachBadLineAndAnswersTheRest) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // Each case becomes one line of the trace, and its place here gives the line number its error
  // must carry. Two good lines stand before them, so the case at index i is line i + 3.
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {R"({"hello": 1})", "unknown event"},
      {R"({"flow": 1})", R"(missing field "pid")"},
      {R"({"flow": "x", "pid": 1})", R"("flow" must be an integer)"},
      {R"({"flow": 1, "pid": 1, "host": 5})", R"("host" must be text)"},
      {R"({"flow": 1, "token": "xyz"})", R"("token" must be hex bytes)"},
      {R"({"data": 42, "direction": "inbound"})", "data for flow 42, which is not watched"},
      {R"({"data": 7, "direction": "sideways"})", R"("direction" must be inbound or outbound)"},
      {R"({"process": {"pid": 9}})", R"(missing field "path")"},
      {R"({"config": [1]})", R"("config" must be an object or null)"},
      {R"({"config": {"a": null}})", R"("config": null has no property-list form)"},
      {R"({"at": "noon", "exit": 1})", R"("at" must be seconds since 1970)"},
      {R"({"at": 1e400, "exit": 1})", "a number is beyond the range of a double"},
      {R"({"flow": 9, "pid": 7, "remoteFlowEndpoint": {"kind": 5}})", R"("kind" must be text)"},
  };
  std::string trace =
      R"({"process": {"pid": 7, "path": "/Applications/Editor.app/Contents/MacOS/Editor"}})"
      "\n"
      R"({"flow": 7, "pid": 7, "host": "93.184.216.34"})"
      "\n";
  for (const auto& c : cases) trace += c.line + "\n";
  // Closing flow 7 ends its watch, so the data line after it is one more error, although the same
  // flow was known before.
  trace += R"({"close": 7})"
           "\n"
           R"({"data": 7, "direction": "inbound"})"
           "\n";
  // A good flow after the last error shows that the replay was still answering.
  trace += R"({"flow": 8, "pid": 7, "socket": false})"
           "\n";
  TempDir dir;
  // The trace names the program under /Applications; --root makes the host look for its bundle
  // files under this folder instead of the machine's own.
  dir.write("root/Applications/Editor.app/Contents/Info.plist",
            testing::infoPlist("com.example.Editor"));
  HostRun run(dir, {"--trace", "-", "--format", "json", "--root", (dir.path() / "root").string()},
              trace);
  EXPECT_EQ(run.wait(), 1);
  const auto errors = linesOf(run.err());
  // One error for each case, and one for the data that comes after the close.
  ASSERT_EQ(errors.size(), std::size(cases) + 1) << run.err();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errors[i], "line " + std::to_string(i + 3) + ": " + cases[i].reason);
  }
  EXPECT_EQ(errors.back(), "line " + std::to_string(std::size(cases) + 4) +
                               ": data for flow 7, which is not watched");
  // The good lines are answered: flows 7 and 8, and the data window of case 9 (flow 7, sideways
  // is refused, but flow 7 was watched until its close).
  const auto out = run.out();
  EXPECT_THAT(out, HasSubstr(R"({"line":2,"flow":7,"event":"new-flow","verdict":"filter-data")"));
  EXPECT_THAT(out, HasSubstr(R"("flow":8,"event":"new-flow","verdict":"allow")"));
}

// Mistakes in the options exit with 2, unlike the 1 of a replay with bad lines or of a filter that
// cannot start. The last two lists are well formed option by option and fail only because
// --nfqueue is absent.
TEST(HostProgram, BadOptionsPrintUsage) {
  TempDir dir;
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it have no type of their own.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"--bogus"},
        {"--trace"},
        {"--trace", "-", "--format", "xml"},
        {"--config", "x.plist", "--log-level", "loud"},
        {"--trace", "-", "--os-version", "15.x"},
        {"--config", "x.plist", "--nfqueue", "7", "--on-overload", "block"},
        {"--config", "x.plist", "--on-overload", "drop"},
        {"--config", "x.plist", "--no-ebpf"}}) {
    HostRun run(dir, args);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_THAT(run.err(), HasSubstr("usage: tey-filter-host"));
  }
}

// Both answers go to standard output with status 0, whereas the usage printed for a mistake goes
// to standard error.
TEST(HostProgram, HelpAndVersionNeedNoConfiguration) {
  TempDir dir;
  HostRun help(dir, {"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_THAT(help.out(), HasSubstr("usage: tey-filter-host"));
  HostRun version(dir, {"--version"});
  EXPECT_EQ(version.wait(), 0);
  // Compared whole, so that nothing else may be printed. TEY_VERSION must be a string literal, as
  // it is joined to its neighbours at compile time.
  EXPECT_EQ(version.out(), "tey-filter-host " TEY_VERSION "\n");
}

// Without the capability to filter, the filter says so, at the error level, and starts nothing.
TEST(HostProgram, WithoutTheCapabilityToFilterTheCauseIsNamed) {
  // Only a privileged process can become another user through setpriv, so without root there is
  // nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the filter as another user";
  TempDir dir;
  // The options themselves are valid, so the run gets past the parser. The configuration file is
  // not created, and yet the error must be about the capability.
  HostRun run(dir, {"--config", "unread.plist", "--nfqueue", "4242"}, "",
              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(run.wait(), 1);
  EXPECT_THAT(run.err(), HasSubstr("<Error>"));
  EXPECT_THAT(run.err(), HasSubstr("needs the CAP_NET_ADMIN capability"));
  EXPECT_THAT(run.err(), HasSubstr("not starting"));
  // The cause must not be blamed on another program as well.
  EXPECT_THAT(run.err(), ::testing::Not(HasSubstr("another program")));
}

// The flow carries the pid of a process that really runs, and its bundle is found from that
// process's executable. The drop verdict therefore depends on the path from pid to executable to
// Info.plist working on this machine.
TEST(HostProgram, LiveProcessesComeFromThisMachine) {
  TempDir dir;
  const auto exec = dir.path() / "Applications/Editor.app/Contents/MacOS/Editor";
  // A copy of sleep inside a bundle layout gives a harmless process whose executable lies where an
  // application's would.
  testing::copyExecutable("/bin/sleep", exec);
  dir.write("Applications/Editor.app/Contents/Info.plist",
            testing::infoPlist("com.example.Editor"));
  // Must still be running when the host looks up its pid; 30 seconds leaves ample time.
  testing::ChildProcess editor(exec, {"30"});
  const std::string pid = std::to_string(editor.pid());
  const std::string trace = R"({"config": {"blocked": {"com.example.Editor": 4102444800}}})"
                            "\n"
                            R"({"flow": 1, "host": "93.184.216.34", "pid": )" +
                            pid + "}\n" +
                            R"({"process": {"pid": 1, "path": "/x"}})"
                            "\n";
  HostRun run(dir, {"--trace", "-", "--format", "json", "--live-processes", "--explain"}, trace);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_THAT(run.out(), HasSubstr(R"("verdict":"drop")"));
  EXPECT_THAT(run.out(), HasSubstr(R"("bundleIdentifier":"com.example.Editor")"));
  EXPECT_THAT(run.err(), HasSubstr("line 3: process events do not go with --live-processes"));
}

// A configuration that blocks n applications.
std::string entries(int n) {
  // Names run from com.example.app0 upwards, so a longer list contains every shorter one, and the
  // n asked for is the number the host logs in "Blocked set now has n app(s)".
  std::string body = "<dict><key>blocked</key><dict>";
  for (int i = 0; i < n; ++i)
    body += "<key>com.example.app" + std::to_string(i) + "</key><integer>4102444800</integer>";
  return testing::xmlPlist(body + "</dict></dict>");
}

// A stop is answered within a second whatever the filter is doing: here, reading a policy so
// large that its read lasts far longer, at the start and when it comes later.
TEST(HostProgram, AStopDuringALongReadIsAnsweredWithinASecond) {
  using Clock = std::chrono::steady_clock;
  // The two rounds differ only in when the large policy is moved into managed.d: before the host
  // starts, or once it has reported its first list.
  for (const bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "read at the start" : "read of a policy that came later");
    TempDir dir;
    const auto config = dir.path() / "blocklist.plist";
    dir.write("blocklist.plist", entries(1));
    std::filesystem::create_directory(dir.path() / "managed.d");
    // Written beside managed.d and renamed into it, so that the host meets the policy complete and
    // spends its time on reading it, not on waiting for the writer.
    const auto policy = dir.write("large.plist.tmp", entries(300'000));
    const auto moveIn = [&] { std::filesystem::rename(policy, dir.path() / "managed.d/a.plist"); };
    if (atStart) moveIn();
    HostRun run(dir, {"--config", config.string()});
    if (!atStart) {
      // Seeing the one-app list first proves that the start is over, so that the second round
      // really tests a later read.
      ASSERT_TRUE(run.waitForErr("Blocked set now has 1 app(s)")) << run.err();
      moveIn();
    }
    // Well before the read can end: what is stopped is the read itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The clock stops only after wait returns, so the second covers the whole exit of the process
    // and not just its reaction to the signal.
    const auto stopped = Clock::now();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(1));
    // Guards the test itself: had the large list been taken before the signal, the quick stop
    // would prove nothing about a read under way.
    EXPECT_THAT(run.err(), Not(HasSubstr("300000 app(s)")));
  }
}

// Takes one running host through each way the file can change: replaced, written in place, same
// content, garbage, removed and created again. Each step waits for its log line before the next,
// except where nothing is to be said.
TEST(HostProgram, FollowsTheConfigurationFileUntilTerminated) {
  TempDir dir;
  const auto config = dir.path() / "blocklist.plist";
  // Written elsewhere and renamed into place, as editors do.
  const auto replace = [&](const std::string& bytes) {
    // The temporary file is in the same folder, so the rename swaps it in at one stroke. The name
    // then belongs to a different file, and a host that followed only the file it first opened
    // would miss the change.
    const auto temp = dir.write("blocklist.plist.tmp", bytes);
    std::filesystem::rename(temp, config);
  };
  dir.write("blocklist.plist", entries(2));
  HostRun run(dir, {"--config", config.string()});
  ASSERT_TRUE(run.waitForErr("Blocked set now has 2 app(s)")) << run.err();
  EXPECT_THAT(run.err(),
              HasSubstr("com.pelmo.tey.filter [filter] <Default> Blocked set now has 2 app(s)"));

  replace(entries(3));
  ASSERT_TRUE(run.waitForErr("Blocked set now has 3 app(s)")) << run.err();
  dir.write("blocklist.plist", entries(4));  // written in place
  ASSERT_TRUE(run.waitForErr("Blocked set now has 4 app(s)")) << run.err();
  replace(entries(4));  // same content: nothing to say
  replace("garbage");   // said, and the four blocks stay
  ASSERT_TRUE(run.waitForErr("is not a property list")) << run.err();
  // The gap between removal and the next file may or may not be noticed by the host; in neither
  // case may the blocks be lifted, as the count of "0 app(s)" below checks.
  std::filesystem::remove(config);
  replace(entries(1));
  ASSERT_TRUE(run.waitForErr("Blocked set now has 1 app(s)")) << run.err();
  // One line only: neither the rewrite with the same content nor the garbage after it may announce
  // the four apps again.
  EXPECT_EQ(testing::countOf(run.err(), "Blocked set now has 4 app(s)"), 1);
  EXPECT_EQ(testing::countOf(run.err(), "Blocked set now has 0 app(s)"), 0) << run.err();

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
}

// Rewritten in place back to back (truncated, then written in two pieces), the file is never
// read half-written: no list that nobody wrote, empty or otherwise, is ever taken.
TEST(HostProgram, BackToBackInPlaceRewritesAreNeverReadHalfWritten) {
  TempDir dir;
  const auto config = dir.path() / "blocklist.plist";
  dir.write("blocklist.plist", entries(3));
  HostRun run(dir, {"--config", config.string()});
  ASSERT_TRUE(run.waitForErr("Blocked set now has 3 app(s)")) << run.err();
  // The lists alternate between 3 and 4 apps, so any other count in the log can only come from a
  // file caught in the middle of a write.
  for (int i = 0; i < 1000; ++i) {
    const std::string bytes = entries(3 + i % 2);
    // O_TRUNC leaves the file empty until the first write, and the two separate writes below leave
    // it cut in half for a moment: each round offers both states to a reader that does not take
    // care.
    const int fd = ::open(config.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::size_t half = bytes.size() / 2;
    ASSERT_EQ(::write(fd, bytes.data(), half), static_cast<ssize_t>(half));
    ASSERT_EQ(::write(fd, bytes.data() + half, bytes.size() - half),
              static_cast<ssize_t>(bytes.size() - half));
    ::close(fd);
  }
  // Five apps were not written before, so this line can come only from the last content. It also
  // shows that the host still follows the file after a thousand rewrites.
  dir.write("blocklist.plist", entries(5));
  ASSERT_TRUE(run.waitForErr("Blocked set now has 5 app(s)")) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
  // Counted after the exit, when the log is complete. Lists of 3, 4 and 5 apps are the only ones
  // written, so 0, 1 and 2 would be torn reads, as would a complaint about the format.
  for (const char* torn : {"now has 0 app(s)", "now has 1 app(s)", "now has 2 app(s)",
                           "is not a valid XML property list", "is not a property list"}) {
    EXPECT_EQ(testing::countOf(run.err(), torn), 0) << torn;
  }
}

// The block list is the filter's store: however its file breaks, the last list read whole stays
// in force (no "0 app(s)"), the error is logged with its time, its level and the file's real
// state, and the file is followed until it is good again.
TEST(HostProgram, ABrokenBlockListKeepsTheLastOneReadWhole) {
  namespace fs = std::filesystem;
  // breakIt receives the path of the block list, and said is what the error must say right after
  // that path.
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> breakIt;
    const char* said;
  };
  // Keeps the same file and changes only its content, unlike a rename. The ASSERTs leave just this
  // lambda, not the test; the wait for the error line then fails in its turn.
  const auto inPlace = [](const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  const Case cases[] = {
      {"truncated in place", [&](const fs::path& f) { inPlace(f, ""); }, "is empty"},
      {"filled with garbage", [&](const fs::path& f) { inPlace(f, "garbage\n"); },
       "is not a property list"},
      {"half written and closed",
       [&](const fs::path& f) {
         // Half of a real list still begins like XML, so it gets a different message from plain
         // garbage.
         const auto whole = entries(9);
         inPlace(f, whole.substr(0, whole.size() / 2));
       },
       "is not a valid XML property list"},
      {"made a directory",
       [](const fs::path& f) {
         // The file has to go first, since a directory cannot be created over it.
         fs::remove(f);
         fs::create_directory(f);
       },
       "is a directory"},
      {"a dangling symlink",
       [](const fs::path& f) {
         // The target is never created, so the link exists while what it points to does not.
         fs::remove(f);
         fs::create_symlink(f.parent_path() / "gone.plist", f);
       },
       "is a symbolic link to "},
      {"removed", [](const fs::path& f) { fs::remove(f); }, "does not exist"},
  };
  // Each case has its own folder and its own host, so that the counts at the end see the lines of
  // one breakage only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = dir.path() / "blocklist.plist";
    dir.write("blocklist.plist", entries(2));
    HostRun run(dir, {"--config", config.string()});
    ASSERT_TRUE(run.waitForErr("Blocked set now has 2 app(s)")) << run.err();
    c.breakIt(config);
    // The whole line is matched from the subsystem name on, which pins the error level and the
    // path as well as the reason.
    const std::string line =
        "com.pelmo.tey.filter [host] <Error> the block list " + config.string() + " " + c.said;
    ASSERT_TRUE(run.waitForErr(line)) << run.err();
    EXPECT_THAT(run.err(), HasSubstr("the last list read whole stays in force until it can be "
                                     "read again"));
    // Its time stands first, as on every log line: "2027-01-02 18:03:28.228Z ".
    const auto at = run.err().find(line);
    // Finds the start of the log line that holds the message. If no newline comes before it, rfind
    // gives npos, and adding 1 wraps to 0, the start of the log.
    const auto lineStart = run.err().rfind('\n', at) + 1;
    // The time takes 24 characters and the space after it one more.
    EXPECT_EQ(run.err().substr(lineStart, at - lineStart).size(), 25u) << run.err();
    // Mended: followed again.
    fs::remove_all(config);
    // The path had to be cleared first: a directory left there could not be opened as a file, and
    // the dangling link would have sent the new list to gone.plist.
    dir.write("blocklist.plist", entries(3));
    ASSERT_TRUE(run.waitForErr("Blocked set now has 3 app(s)")) << run.err();
    EXPECT_THAT(run.err(),
                HasSubstr("<Default> the block list " + config.string() + " can be read again"));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(testing::countOf(run.err(), "Blocked set now has 0 app(s)"), 0) << run.err();
    // The broken state lasts for a while, but it is logged when it begins and not again at each
    // look at the file.
    EXPECT_EQ(testing::countOf(run.err(), line), 1) << "said once: " << run.err();
  }
}

// A policy that comes, or goes, while the block list is broken is enforced on the last list read
// whole at once: nothing of that list is lifted, and the policy waits for nothing.
TEST(HostProgram, APolicyChangedWhileTheBlockListIsBrokenAppliesToTheLastList) {
  namespace fs = std::filesystem;
  // The order matters: the list is read whole, then broken, and only then does the policy come and
  // go, so that both changes are applied while the file itself is unreadable.
  TempDir dir;
  const auto config = dir.path() / "blocklist.plist";
  dir.write("blocklist.plist", entries(2));
  HostRun run(dir, {"--config", config.string()});
  ASSERT_TRUE(run.waitForErr("Blocked set now has 2 app(s)")) << run.err();
  dir.write("blocklist.plist", "garbage\n");
  ASSERT_TRUE(run.waitForErr("is not a property list")) << run.err();
  // The folder does not exist when the host starts, so the host also has to notice its creation.
  fs::create_directory(dir.path() / "managed.d");
  // Built under another name outside the folder and then moved in, so that the policy appears
  // complete.
  fs::rename(dir.write("school.new",
                       testing::xmlPlist("<dict><key>blocked</key><dict><key>org.example.Game"
                                         "</key><integer>4102444800</integer></dict></dict>")),
             dir.path() / "managed.d/school.plist");
  // Three is the two apps of the last good list plus the policy's org.example.Game, which is not
  // among them.
  ASSERT_TRUE(run.waitForErr("Blocked set now has 3 app(s)")) << run.err();
  fs::remove(dir.path() / "managed.d/school.plist");
  // The same text was logged at the start, so the second appearance is awaited; with a count of 1
  // the wait would be satisfied by the old line.
  ASSERT_TRUE(run.waitForErr("Blocked set now has 2 app(s)", 2)) << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(testing::countOf(run.err(), "Blocked set now has 0 app(s)"), 0) << run.err();
}

TEST(HostProgram, MissingConfigurationIsNamedAndLogLevelsApply) {
  TempDir dir;
  const auto config = dir.path() / "absent.plist";
  // At the error level the missing file is still reported, while the default-level line about the
  // blocked set must not appear.
  HostRun run(dir, {"--config", config.string(), "--log-level", "error"});
  ASSERT_TRUE(run.waitForErr("<Error> the block list " + config.string() +
                             " does not exist; nothing is blocked by it"))
      << run.err();
  dir.write("absent.plist",
            testing::xmlPlist(
                "<dict><key>blocked</key><dict><key>a</key><real>4102444800</real></dict></dict>"));
  // The line that would tell the new list was read is switched off, so there is nothing to wait
  // for; the pause gives the host time to read it and, wrongly, to log it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SIGINT must end the host as cleanly as the SIGTERM of the other tests.
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(testing::countOf(run.err(), "Blocked set now has"), 0) << "default-level lines are off";
}

// As a service whose standard error is the journal, each line carries its priority, so that
// the error view shows the settings error and nothing else.
TEST(HostProgram, JournalPrioritiesSingleOutTheSettingsError) {
  // A network namespace of its own keeps the queue and its rules away from the machine's real
  // connections; creating one this way needs root.
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root and unshare for a network namespace of its own";
  }
  TempDir dir;
  const auto config =
      dir.write("c.plist", testing::xmlPlist("<dict><key>blocked</key><dict><key>com.example.a</"
                                             "key><integer>4102444800</integer></dict></dict>"));
  // In a fresh network namespace, with no iptables on the PATH: the rules cannot be installed.
  HostRun run(dir, {"--config", config.string(), "--nfqueue", "5"}, "",
              {"/usr/bin/unshare", "--net", "/usr/bin/env", "PATH=/nonexistent"},
              {"JOURNAL_STREAM=err"});
  // Some environments refuse a new network namespace even to root. The test is then skipped with
  // the reason, rather than failed.
  if (!run.waitForErr("Could not apply filter settings")) {
    // The reason in the words of whichever said it (unshare, or the filter's error line without
    // its journal prefix), not the whole log.
    std::string reason = "the filter said nothing";
    // Keeps the last non-empty line as the reason, but stops at the first error line of the
    // filter, which says more than whatever follows it.
    for (const auto& line : linesOf(run.err())) {
      if (line.empty()) continue;
      const auto at = line.find("<Error> ");
      // Skips the 8 characters of "<Error> " along with everything before them.
      reason = at == std::string::npos ? line : line.substr(at + 8);
      if (at != std::string::npos) break;
    }
    GTEST_SKIP() << "no network namespace of its own to filter in here: " << reason;
  }
  run.signal(SIGTERM);
  // The settings error does not end the program: it runs on until the signal and still exits with
  // 0.
  EXPECT_EQ(run.wait(), 0);
  std::vector<std::string> errors;
  for (const auto& line : linesOf(run.err())) {
    // rfind with position 0 tests only the start of the line. "<3>" is the prefix by which the
    // journal knows the priority of an error.
    if (line.rfind("<3>", 0) == 0) errors.push_back(line);
  }
  // Exactly one, because any other line at this priority would crowd the error view; the ASSERT
  // also protects errors[0] below.
  ASSERT_EQ(errors.size(), 1u) << run.err();
  EXPECT_THAT(
      errors[0],
      HasSubstr(
          "<Error> Could not apply filter settings: cannot filter through netfilter queue 5"));
  // "<5>" is the notice priority: ordinary lines are marked as well, and stay out of the error
  // view.
  EXPECT_THAT(run.err(), HasSubstr("<5>"));
  EXPECT_THAT(run.err(), HasSubstr("Blocked set now has 1 app(s)"));
}

}  // namespace
}  // namespace tey
