// The filter's control socket as people use it: tey-filter-ctl as a normal user and as root,
// against tey-filter-host, with a stand-in polkit authority on a private D-Bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/plist_reader.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "platform/linux/control/polkit_authority.h"

namespace tey {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SpawnedProgram;
using testing::TempDir;

// What one finished run of the command left behind: its exit status and both outputs.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Put in front of a command to run it without privileges. Clearing the groups matters because
// changing the uid and gid alone would leave root's supplementary groups in place.
const std::vector<std::string> kNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};

class ControlProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    // Lets uid 65534 into the folder, where it must reach the control socket and the
    // configuration.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    dir_.write("blocklist.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    dir_.write("share/applications/org.example.App.desktop",
               "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true\n");
    bus_ = std::make_unique<SpawnedProgram>(
        dir_.path().string(), std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                       "--nosyslog", "--print-address=1"});
    ASSERT_TRUE(bus_->waitFor("unix:", false)) << bus_->err();
    const std::string out = bus_->out();
    // The bus prints its address as a line of its own, so the text before the first line break is
    // the address.
    address_ = out.substr(0, out.find('\n'));
    polkit_ = std::make_unique<SpawnedProgram>(
        dir_.path().string(), std::vector<std::string>{DBUS_STUB, "polkit", address_});
    ASSERT_TRUE(polkit_->waitFor("ready", false)) << polkit_->err();
  }

  // Called by the tests and not by SetUp, so that one of them can run with no filter behind the
  // socket.
  void startFilter() {
    filter_ = std::make_unique<SpawnedProgram>(
        dir_.path().string(),
        std::vector<std::string>{TEY_FILTER_HOST, "--config", config(), "--control", socket(),
                                 "--polkit-bus", address_});
    ASSERT_TRUE(filter_->waitFor("answering requests")) << filter_->err();
  }

  Result ctl(std::vector<std::string> args, bool asNobody) const {
    return ctlAs(std::move(args), asNobody ? 65534 : 0);
  }
  // As the user with that uid (its own group, no others); root's own for 0.
  Result ctlAs(std::vector<std::string> args, uid_t uid) const {
    args.insert(args.begin(), {TEY_FILTER_CTL, "--control", socket(), "--config", config()});
    if (uid != 0) {
      const std::vector<std::string> as = {"setpriv", "--reuid=" + std::to_string(uid),
                                           "--regid=" + std::to_string(uid), "--clear-groups"};
      args.insert(args.begin(), as.begin(), as.end());
    }
    const auto share = (dir_.path() / "share").string();
    SpawnedProgram program(dir_.path().string(), args,
                           {"", {"XDG_DATA_DIRS=" + share, "XDG_DATA_HOME=" + share}});
    const int status = program.wait();
    return {status, program.out(), program.err()};
  }

  // One raw request line, and the reply line.
  std::string raw(const std::string& bytes) const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied, and the structure starts zeroed, so the path always
    // ends in a zero byte.
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return "(no connection)";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    // Reads until the filter closes its end; recv then gives 0, or -1 on an error, and either ends
    // the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    return reply;
  }

  // Looks in the file itself and does not ask the filter, so a block counts only once it has been
  // written to disk.
  bool blocked(const std::string& id) const {
    const auto file = testing::readFile(config());
    return file.find("<key>" + id + "</key>") != std::string::npos;
  }

  std::string config() const { return (dir_.path() / "blocklist.plist").string(); }
  std::string socket() const { return (dir_.path() / "run/control").string(); }

  // Members are destroyed in reverse order: the filter, the polkit stub and the bus go before the
  // folder they run in.
  TempDir dir_;
  std::string address_;
  std::unique_ptr<SpawnedProgram> bus_;
  std::unique_ptr<SpawnedProgram> polkit_;
  std::unique_ptr<SpawnedProgram> filter_;
};

// A user at the desktop restricts themselves, and only themselves; a block for others, and
// ending a block early, are an administrator's call.
TEST_F(ControlProgramTest, AUserMayBlockButNotUnblockAndRootMayDoBoth) {
  startFilter();
  auto r = ctl({"block", "org.example.App", "--for", "1h"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("org.example.App: blocked for nobody until"));
  EXPECT_TRUE(blocked("org.example.App"));
  EXPECT_THAT(testing::readFile(config()), HasSubstr("<key>blockedForUsers</key>"));
  EXPECT_THAT(polkit_->out(), HasSubstr("org.pelmo.tey.block unix-process uid=65534"));

  // For everyone, or for another user: not without an administrator.
  r = ctl({"block", "org.example.Other", "--force", "--for", "1h", "--everyone"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("not authorized: org.pelmo.tey.block-others (a block for everyone "
                               "is an administrator's call); as root: sudo tey-filter-ctl block "
                               "org.example.Other --until"));
  r = ctl({"block", "org.example.Other", "--for", "1h", "--user", "root"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("root's processes are never under a user's own block"));
  r = ctl({"block", "org.example.Other", "--for", "1h", "--user", "no-such-user-here"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("no user is called \"no-such-user-here\" here"));
  EXPECT_FALSE(blocked("org.example.Other"));
  // Root blocks for everyone unless it names a user.
  r = ctl({"block", "org.example.Other", "--force", "--for", "1h"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("org.example.Other: blocked until"));
  r = ctl({"list"}, true);
  EXPECT_THAT(r.out, ContainsRegex("org.example.App +blocked for nobody +until"));
  EXPECT_THAT(r.out, ContainsRegex("org.example.Other +blocked +until"));

  r = ctl({"unblock", "org.example.App"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("not authorized: org.pelmo.tey.unblock (ending a block early is an "
                               "administrator's call); an administrator may: sudo tey-filter-ctl "
                               "unblock org.example.App"));
  EXPECT_TRUE(blocked("org.example.App"));
  EXPECT_THAT(polkit_->out(), HasSubstr("org.pelmo.tey.unblock unix-process uid=65534"));

  // Unblocking what is not blocked changes nothing and needs nobody's leave.
  EXPECT_EQ(ctl({"unblock", "org.example.Unlisted"}, true).status, 0);

  r = ctl({"--json", "list"}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\"id\":\"org.example.App\""));

  r = ctl({"unblock", "org.example.App"}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(blocked("org.example.App"));
  EXPECT_THAT(polkit_->out(), Not(HasSubstr("uid=0 ")));
  EXPECT_THAT(filter_->err(), HasSubstr("uid 65534"));
}

// A user's own blocks are theirs: another user sees everyone's blocks and their own alone, in
// list, --json list and apps (which the filter answers: the file is root's alone, whoever made
// it); root sees all, and so does a user polkit lets see all.
TEST_F(ControlProgramTest, AUsersOwnBlocksAreHiddenFromOtherUsers) {
  ::chmod(config().c_str(), 0644);  // as a list from before was
  startFilter();
  ASSERT_EQ(ctl({"block", "org.example.App", "--for", "1h"}, true).status, 0);
  dir_.write("share/applications/org.example.Theirs.desktop",
             "[Desktop Entry]\nType=Application\nName=Theirs\nExec=/bin/false\n");
  auto r = ctlAs({"block", "org.example.Theirs", "--for", "1h"}, 65533);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(ctl({"block", "org.example.Everyone", "--force", "--for", "1h"}, false).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "rewritten by an edit";
  EXPECT_NE(::access(config().c_str(), R_OK), -1);

  for (const auto& words :
       {std::vector<std::string>{"list"}, std::vector<std::string>{"--json", "list"}}) {
    r = ctl(words, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("org.example.App"));
    EXPECT_THAT(r.out, HasSubstr("org.example.Everyone"));
    EXPECT_THAT(r.out, Not(HasSubstr("org.example.Theirs")));
    r = ctlAs(words, 65533);
    EXPECT_THAT(r.out, HasSubstr("org.example.Theirs"));
    EXPECT_THAT(r.out, Not(HasSubstr("org.example.App")));
    r = ctl(words, false);
    for (const char* id : {"org.example.App", "org.example.Theirs", "org.example.Everyone"}) {
      EXPECT_THAT(r.out, HasSubstr(id)) << "root sees all";
    }
  }
  r = ctl({"list"}, false);
  EXPECT_THAT(r.out, ContainsRegex("org.example.Theirs +blocked for uid 65533 +until"));
  // apps judges by what the filter enforces, the file being unreadable to the user.
  r = ctl({"--json", "apps"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("cannot be read")));

  // A user polkit lets see all (as a rule for administrators would) sees every user's blocks.
  polkit_ = std::make_unique<SpawnedProgram>(
      dir_.path().string(), std::vector<std::string>{DBUS_STUB, "polkit", address_, "65533"});
  ASSERT_TRUE(polkit_->waitFor("ready", false)) << polkit_->err();
  r = ctlAs({"list"}, 65533);
  EXPECT_THAT(r.out, ContainsRegex("org.example.App +blocked for nobody +until"));
  EXPECT_THAT(r.out, HasSubstr("org.example.Theirs"));
  EXPECT_THAT(polkit_->out(), HasSubstr("org.pelmo.tey.see-all unix-process uid=65533"));
  r = ctl({"list"}, true);
  EXPECT_THAT(r.out, Not(HasSubstr("org.example.Theirs"))) << "nobody still sees its own alone";
  // Seeing all is not ending all: nobody's own block is nobody's, and no administrator is
  // pointed at it; where an everyone's block of the ID runs too, the usual refusal stands.
  r = ctlAs({"unblock", "org.example.App"}, 65533);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tey-filter-ctl: org.example.App is nobody's own block, which they chose for "
            "themselves, not yours; nothing was changed\n");
  EXPECT_TRUE(blocked("org.example.App"));
  r = ctlAs({"unblock", "org.example.Everyone"}, 65533);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("an administrator may"));
}

// A locked block cannot be ended early by anyone, through the socket or the file, and no one
// is asked for a password first; it can be lengthened; a filter restarted keeps it.
TEST_F(ControlProgramTest, ALockedBlockIsEndedEarlyByNoOne) {
  startFilter();
  auto r = ctl({"block", "org.example.App", "--for", "1h", "--locked"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("; locked: no one can end it early"));
  const std::string refusal = "org.example.App is locked until ";
  const std::string why = "; no one can end it early, an administrator included";
  for (const bool asNobody : {true, false}) {
    SCOPED_TRACE(asNobody ? "as a user" : "as root");
    r = ctl({"unblock", "org.example.App"}, asNobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(refusal));
    EXPECT_THAT(r.err, HasSubstr(why));
    EXPECT_TRUE(blocked("org.example.App"));
  }
  EXPECT_THAT(polkit_->out(), Not(HasSubstr("org.pelmo.tey.unblock")));

  // Longer: granted, and still locked; shorter: kept as it is.
  r = ctl({"block", "org.example.App", "--for", "2h"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("; locked until"));
  r = ctl({"block", "org.example.App", "--for", "10m", "--user", "nobody"}, false);
  EXPECT_THAT(r.out, HasSubstr("a block is never shortened"));

  filter_->signal(SIGTERM);
  filter_->wait();
  startFilter();
  r = ctl({"--json", "unblock", "org.example.App"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("\"lockedUntil\":"));
  // Nor by root editing through the command without the filter.
  filter_->signal(SIGTERM);
  filter_->wait();
  filter_.reset();
  SpawnedProgram direct(dir_.path().string(),
                        {TEY_FILTER_CTL, "--config", config(), "unblock", "org.example.App"});
  EXPECT_EQ(direct.wait(), 1);
  EXPECT_THAT(direct.err(), HasSubstr(refusal));
  EXPECT_TRUE(blocked("org.example.App"));
}

// A block list that cannot be read whole is said in status, as the window shows it, and an edit
// through the filter never writes over it: refused with the reason, the file as it was, and the
// locked block and the user's own block still there once it is mended.
TEST_F(ControlProgramTest, ABrokenBlockListIsSaidAndNeverWrittenOver) {
  namespace fs = std::filesystem;
  const std::string good = testing::xmlPlist(
      "<dict><key>blocked</key><dict><key>org.example.Locked</key><integer>4102444800</integer>"
      "</dict><key>locked</key><dict><key>org.example.Locked</key><integer>4102444800</integer>"
      "</dict><key>blockedForUsers</key><dict><key>65534</key><dict><key>org.example.Own</key>"
      "<integer>4102444800</integer></dict></dict></dict>");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakIt;
    std::function<bool(const fs::path&)> untouched;
    const char* state;
  };
  const auto garbage = [](const fs::path& f) { std::ofstream(f) << "garbage\n"; };
  const Case cases[] = {
      {"garbage", garbage, [](const fs::path& f) { return testing::readFile(f) == "garbage\n"; },
       "is not a property list"},
      {"a directory",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       [](const fs::path& f) { return fs::is_directory(f) && fs::is_empty(f); }, "is a directory"},
      {"a dangling symlink",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(f.parent_path() / "gone.plist", f);
       },
       [](const fs::path& f) {
         return fs::is_symlink(f) && !fs::exists(f.parent_path() / "gone.plist");
       },
       "is a symbolic link to "},
      {"removed", [](const fs::path& f) { fs::remove(f); },
       [](const fs::path& f) { return !fs::exists(fs::symlink_status(f)); }, "does not exist"},
  };
  dir_.write("blocklist.plist", good);
  startFilter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = "<Error> the block list " + config() + " " + c.state;
    const auto said = testing::countOf(filter_->err(), line);
    c.breakIt(config());
    ASSERT_TRUE(filter_->waitFor(line, true, said + 1)) << filter_->err();

    auto r = ctl({"status"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("The filter is running.\nIts block list cannot be read: " +
                                 config() + " " + c.state));
    EXPECT_THAT(r.out, HasSubstr("It goes on with the last list it read whole"));
    r = ctl({"--json", "status"}, true);
    EXPECT_THAT(r.out,
                HasSubstr("\"running\":true,\"blockListProblem\":\"" + config() + " " + c.state));

    for (const auto& words : std::vector<std::vector<std::string>>{
             {"block", "org.example.App", "--for", "1h"},
             {"block", "org.example.App", "--force", "--for", "1h", "--locked"},
             {"unblock", "org.example.Locked"},
             {"unblock", "org.example.Own"}}) {
      SCOPED_TRACE(words[0] + " " + words[1]);
      r = ctl(words, false);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_THAT(r.err, HasSubstr("tey-filter-ctl: cannot change the block list: " + config() +
                                   " " + c.state));
      EXPECT_THAT(r.err, HasSubstr("nothing was changed"));
      EXPECT_TRUE(c.untouched(config())) << "the file was written over";
    }
    fs::remove_all(config());
    const auto mended = testing::countOf(filter_->err(), "can be read again");
    dir_.write("blocklist.plist", good);
    ASSERT_TRUE(filter_->waitFor("can be read again", true, mended + 1)) << filter_->err();
    r = ctl({"status"}, true);
    EXPECT_EQ(r.out, "The filter is running.\n");
  }
  // Nothing was lost on the way: the locked block and the user's own are as they were.
  auto r = ctl({"unblock", "org.example.Locked"}, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("org.example.Locked is locked until"));
  r = ctl({"list"}, true);
  EXPECT_THAT(r.out, ContainsRegex("org.example.Own +blocked for nobody +until"));
  EXPECT_EQ(testing::countOf(filter_->err(), "Blocked set now has"), 1) << filter_->err();
}

TEST_F(ControlProgramTest, MalformedAndOversizedRequestsAreRefusedWithoutHarm) {
  startFilter();
  EXPECT_THAT(raw("not json\n"), HasSubstr("\"status\":2"));
  EXPECT_THAT(raw("{\"verb\":\"rm\",\"ids\":[\"/\"]}\n"), HasSubstr("unknown verb"));
  // The filter may answer and close before it has read all of this; MSG_NOSIGNAL in raw keeps the
  // failed send from ending the test with a signal.
  EXPECT_THAT(raw(std::string(1 << 20, 'x')), HasSubstr("too long"));
  EXPECT_THAT(raw(""), HasSubstr("\"status\":2"));  // a caller that says nothing
  // 1e300 is valid JSON and fits a double, but no 64-bit time could hold it, so it has to be
  // refused by its range.
  EXPECT_THAT(raw("{\"verb\":\"block\",\"ids\":[\"org.example.App\"],\"until\":1e300}\n"),
              HasSubstr("within ten years"));
  EXPECT_FALSE(blocked("org.example.App"));
  // Still answering.
  const auto r = ctl({"status"}, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "The filter is running.\n");
}

TEST_F(ControlProgramTest, WithoutAFilterTheCommandSaysSo) {
  // No filter answers on the socket.
  const auto status = [&](bool asNobody) {
    std::vector<std::string> args = {TEY_FILTER_CTL, "--control", socket(), "status"};
    if (asNobody) args.insert(args.begin(), kNobody.begin(), kNobody.end());
    SpawnedProgram program(dir_.path().string(), args);
    return Result{program.wait(), program.out(), program.err()};
  };
  auto r = status(true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The filter is not running. Start it: sudo systemctl start tey-filter\n");
  // Named explicitly, a socket nobody answers on is a failure, not a quiet edit of the file.
  r = ctl({"block", "org.example.App", "--for", "1h"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot reach the filter"));
  EXPECT_FALSE(blocked("org.example.App"));
  // The file edited as such, as root: done, and said to wait for a filter.
  if (std::filesystem::exists("/run/tey-filter/control")) return;  // this machine runs one
  // Without a filter a user is not shown the list, which holds other users' own blocks, nor
  // may change it; either says how to start the filter, as root must.
  const std::pair<std::vector<std::string>, std::string> unstarted[] = {
      {{"list"},
       "the filter is not running, so nothing is blocked; without it only root may read the "
       "block list (start it: sudo systemctl start tey-filter)"},
      {{"block", "org.example.App", "--force", "--for", "1h"},
       "the filter is not running, and without it only root may change the block list (start "
       "it: sudo systemctl start tey-filter)"},
  };
  for (const auto& [words, said] : unstarted) {
    std::vector<std::string> args = {TEY_FILTER_CTL};
    args.insert(args.begin(), kNobody.begin(), kNobody.end());
    args.insert(args.end(), words.begin(), words.end());
    SpawnedProgram run(dir_.path().string(), args);
    EXPECT_EQ(run.wait(), 1) << words[0];
    EXPECT_THAT(run.err(), HasSubstr(said));
  }
  SpawnedProgram direct(dir_.path().string(), {TEY_FILTER_CTL, "--config", config(), "block",
                                               "org.example.App", "--for", "1h", "--force"});
  EXPECT_EQ(direct.wait(), 0) << direct.err();
  EXPECT_THAT(direct.err(), HasSubstr("note: the filter is not running; the change is written to " +
                                      config() + " and counts once it starts"));
  EXPECT_TRUE(blocked("org.example.App"));
}

// Whether the process has taken a stop signal: 'T' in its state, within a few seconds.
bool isStopped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command's name in parentheses, which may itself hold any byte.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The socket removed under a running filter is made again, and until then the command says
// that the filter runs but cannot be reached, not that it is stopped; a filter stopped or
// killed is not running.
TEST_F(ControlProgramTest, ARemovedSocketIsMadeAgainAndStatusTellsItFromAStop) {
  startFilter();
  const auto status = [&](bool json) {
    return json ? ctl({"--json", "status"}, true) : ctl({"status"}, true);
  };
  // Held still, the filter cannot make it again yet. The stop is taken only at the filter's
  // next step: removed before that, the socket would be made again, and a command asking it
  // would wait for a stopped filter's answer.
  filter_->signal(SIGSTOP);
  ASSERT_TRUE(isStopped(filter_->pid())) << "the filter did not stop";
  std::filesystem::remove(socket());
  auto r = status(false);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("The filter is running (pid " + std::to_string(filter_->pid()) +
                               ") but cannot be reached at " + socket()));
  EXPECT_THAT(r.out, Not(HasSubstr("not running")));
  r = status(true);
  EXPECT_EQ(r.out, "{\"running\":true,\"reachable\":false,\"pid\":" +
                       std::to_string(filter_->pid()) + "}\n");
  r = ctl({"block", "org.example.App", "--for", "1h"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("the filter runs (pid"));
  filter_->signal(SIGCONT);
  ASSERT_TRUE(filter_->waitFor("was removed while the filter ran; made again")) << filter_->err();
  EXPECT_THAT(filter_->err(), HasSubstr("<Warning>"));
  r = status(false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "The filter is running.\n");
  // Its folder removed with it: made again too, within a second.
  // (The filter may make its socket again between the removal of the socket and of the folder:
  // removed again until the folder goes.)
  std::error_code removing;
  for (int i = 0; i < 100; ++i) {
    std::filesystem::remove_all(std::filesystem::path(socket()).parent_path(), removing);
    if (!removing) break;
  }
  ASSERT_FALSE(removing) << removing.message();
  ASSERT_TRUE(filter_->waitFor("made again", true, 2)) << filter_->err();
  EXPECT_EQ(status(false).out, "The filter is running.\n");
  // Something else put in its place is not the filter's to remove: said, and left.
  const auto other = dir_.write("not-a-socket", "someone's file\n");
  std::filesystem::rename(other, socket());
  ASSERT_TRUE(filter_->waitFor("was replaced by something else")) << filter_->err();
  EXPECT_THAT(status(false).out, HasSubstr("but cannot be reached"));
  filter_->signal(SIGTERM);
  EXPECT_EQ(filter_->wait(), 0);
  filter_.reset();
  EXPECT_EQ(testing::readFile(socket()), "someone's file\n");
  std::filesystem::remove(socket());

  for (const int stop : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(stop);
    if (!filter_) startFilter();
    filter_->signal(stop);
    filter_->wait();
    filter_.reset();
    r = status(false);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The filter is not running. Start it: sudo systemctl start tey-filter\n");
  }
}

// A stop is not held up by a caller waiting on a password dialog that nobody answers: the
// filter ends within a second, and the caller is told.
TEST_F(ControlProgramTest, AStopIsNotHeldUpByAPasswordDialog) {
  polkit_.reset();
  polkit_ = std::make_unique<SpawnedProgram>(
      dir_.path().string(), std::vector<std::string>{DBUS_STUB, "polkit-dialog", address_});
  ASSERT_TRUE(polkit_->waitFor("ready", false)) << polkit_->err();
  startFilter();
  std::vector<std::string> args = {
      TEY_FILTER_CTL,      "--control", socket(), "--config", config(),    "block",
      "org.example.Other", "--force",   "--for",  "1h",       "--everyone"};
  args.insert(args.begin(), kNobody.begin(), kNobody.end());
  SpawnedProgram waiting(dir_.path().string(), args);
  ASSERT_TRUE(polkit_->waitFor("org.pelmo.tey.block-others", false)) << polkit_->out();
  const auto stopped = std::chrono::steady_clock::now();
  filter_->signal(SIGTERM);
  EXPECT_EQ(filter_->wait(), 0) << filter_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  filter_.reset();
  EXPECT_EQ(waiting.wait(), 1);
  EXPECT_THAT(waiting.err(), HasSubstr("tey-filter-ctl: "));
}

// A password dialog left alone is said to be one, not a silence of polkit's.
TEST_F(ControlProgramTest, AnUnansweredPasswordDialogIsSaidSo) {
  polkit_ = std::make_unique<SpawnedProgram>(
      dir_.path().string(), std::vector<std::string>{DBUS_STUB, "polkit-dialog", address_});
  ASSERT_TRUE(polkit_->waitFor("ready", false)) << polkit_->err();
  PolkitAuthority authority(address_, 1000);
  const auto why = authority.refusal(Peer{::getpid(), 65534, 65534, {}}, "org.pelmo.tey.unblock");
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, "nobody answered the password dialog within 1 second, so nothing was changed");
  // Asked without a dialog, the same authority's refusal is a plain no.
  EXPECT_FALSE(
      authority.allowedWithoutAsking(Peer{::getpid(), 65534, 65534, {}}, "org.pelmo.tey.unblock"));
}

// The service manager's note that the filter's service failed for good is what status says,
// in words and as JSON, until a filter answers again.
TEST_F(ControlProgramTest, AServiceThatFailedForGoodIsSaidByStatus) {
  std::filesystem::create_directories(std::filesystem::path(socket()).parent_path());
  // As tey-filter-failed.service writes it.
  { std::ofstream(socket() + ".failed") << "2027-01-02T18:05:05Z start-limit-hit\n"; }
  auto r = ctl({"status"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "The filter is not running: its service failed (start-limit-hit) at "
            "2027-01-02T18:05:05Z and is not started again, so no connection is filtered. Why: "
            "journalctl -u tey-filter -p err; start it: sudo systemctl restart tey-filter\n");
  r = ctl({"--json", "status"}, true);
  EXPECT_EQ(r.out,
            "{\"running\":false,\"failedAt\":\"2027-01-02T18:05:05Z\",\"failure\":\"start-limit-"
            "hit\"}\n");
  startFilter();
  EXPECT_FALSE(std::filesystem::exists(socket() + ".failed"));
  EXPECT_EQ(ctl({"status"}, true).out, "The filter is running.\n");
}

}  // namespace
}  // namespace tey
