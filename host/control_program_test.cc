// The filter's control socket as people use it: tey-filter-ctl as a normal user and as root,
// against tey-filter-host, with a stand-in polkit authority on a private D-Bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "common/plist_reader.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SpawnedProgram;
using testing::TempDir;

struct Result {
  int status;
  std::string out;
  std::string err;
};

const std::vector<std::string> kNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups"};

class ControlProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    dir_.write("blocklist.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    dir_.write("share/applications/org.example.App.desktop",
               "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/true\n");
    bus_ = std::make_unique<SpawnedProgram>(
        dir_.path().string(), std::vector<std::string>{"dbus-daemon", "--session", "--nofork",
                                                       "--nosyslog", "--print-address=1"});
    ASSERT_TRUE(bus_->waitFor("unix:", false)) << bus_->err();
    const std::string out = bus_->out();
    address_ = out.substr(0, out.find('\n'));
    polkit_ = std::make_unique<SpawnedProgram>(
        dir_.path().string(), std::vector<std::string>{DBUS_STUB, "polkit", address_});
    ASSERT_TRUE(polkit_->waitFor("ready", false)) << polkit_->err();
  }

  void startFilter() {
    filter_ = std::make_unique<SpawnedProgram>(
        dir_.path().string(),
        std::vector<std::string>{TEY_FILTER_HOST, "--config", config(), "--control", socket(),
                                 "--polkit-bus", address_});
    ASSERT_TRUE(filter_->waitFor("answering requests")) << filter_->err();
  }

  Result ctl(std::vector<std::string> args, bool asNobody) const {
    args.insert(args.begin(), {TEY_FILTER_CTL, "--control", socket(), "--config", config()});
    if (asNobody) args.insert(args.begin(), kNobody.begin(), kNobody.end());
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
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return "(no connection)";
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, n);
    ::close(fd);
    return reply;
  }

  bool blocked(const std::string& id) const {
    const auto file = testing::readFile(config());
    return file.find("<key>" + id + "</key>") != std::string::npos;
  }

  std::string config() const { return (dir_.path() / "blocklist.plist").string(); }
  std::string socket() const { return (dir_.path() / "run/control").string(); }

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
  EXPECT_THAT(r.out, HasSubstr("org.example.App  blocked for nobody until"));
  EXPECT_THAT(r.out, HasSubstr("org.example.Other  blocked until"));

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

TEST_F(ControlProgramTest, MalformedAndOversizedRequestsAreRefusedWithoutHarm) {
  startFilter();
  EXPECT_THAT(raw("not json\n"), HasSubstr("\"status\":2"));
  EXPECT_THAT(raw("{\"verb\":\"rm\",\"ids\":[\"/\"]}\n"), HasSubstr("unknown verb"));
  EXPECT_THAT(raw(std::string(1 << 20, 'x')), HasSubstr("too long"));
  EXPECT_THAT(raw(""), HasSubstr("\"status\":2"));  // a caller that says nothing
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
  SpawnedProgram direct(dir_.path().string(), {TEY_FILTER_CTL, "--config", config(), "block",
                                               "org.example.App", "--for", "1h", "--force"});
  EXPECT_EQ(direct.wait(), 0) << direct.err();
  EXPECT_THAT(direct.err(), HasSubstr("note: the filter is not running; the change is written to " +
                                      config() + " and counts once it starts"));
  EXPECT_TRUE(blocked("org.example.App"));
}

}  // namespace
}  // namespace tey
