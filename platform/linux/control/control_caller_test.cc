/*
 * Checks that a caller taken from an accepted Unix socket is recognised while its process runs and
 * no longer once that process has been reaped. A forked child connects and then blocks on a pipe,
 * so the test decides when it exits. The same steps run once for each kind of proof.
 */
#include "platform/linux/control/control_caller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using testing::TempDir;

// A child that connects to path, then waits for a byte before it exits.
struct ConnectedChild {
  pid_t pid = -1;
  int go = -1;
  // The pipe closes before the wait, since the child exits only once its read returns. Resetting
  // both fields lets the destructor call this again harmlessly after the test has.
  void end() {
    if (go >= 0) ::close(go);  // its read returns: it exits
    go = -1;
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~ConnectedChild() { end(); }
};

ConnectedChild connectFromChild(const std::string& path) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const pid_t pid = ::fork();
  // The child drops its copy of the write end; holding it, its read would never see end of file
  // and waitpid would hang.
  if (pid == 0) {
    ::close(pipeFds[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    char byte;
    [[maybe_unused]] const auto n = ::read(pipeFds[0], &byte, 1);
    ::_exit(0);
  }
  ::close(pipeFds[0]);
  return {pid, pipeFds[1]};
}

class ControlCallerTest : public ::testing::TestWithParam<ControlCaller::Proof> {};

// Taken at accept, the caller stays itself: once it has gone, nothing stands in for it.
TEST_P(ControlCallerTest, TakenAtAcceptAndGoneWhenItExits) {
  TempDir dir;
  const std::string path = (dir.path() / "socket").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening comes before the fork: a child that finds no listener exits with 1 at once.
  ASSERT_EQ(::listen(listener, 4), 0);

  ConnectedChild child = connectFromChild(path);
  ASSERT_GT(child.pid, 0);
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  auto caller = ControlCaller::take(connection, GetParam());
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->peer().pid, child.pid);
  EXPECT_EQ(caller->peer().uid, ::geteuid());
  EXPECT_EQ(caller->peer().startTime, startTimeOf(child.pid));
  // Only this way is certain: asked for a pidfd, take falls back to the start time where the
  // kernel gives none.
  if (GetParam() == ControlCaller::Proof::startTime) {
    EXPECT_EQ(caller->proof(), ControlCaller::Proof::startTime);
  }
  EXPECT_TRUE(caller->stillThere());

  // Reaping matters here, as an unreaped zombie would still pass stillThere by either proof.
  child.end();
  EXPECT_FALSE(caller->stillThere()) << "the caller exited and was reaped";
  // Taken only now, there is no caller to take.
  EXPECT_FALSE(ControlCaller::take(connection, GetParam()).has_value());
  ::close(connection);
  ::close(listener);
}

INSTANTIATE_TEST_SUITE_P(Proofs, ControlCallerTest,
                         ::testing::Values(ControlCaller::Proof::pidfd,
                                           ControlCaller::Proof::startTime),
                         [](const auto& info) {
                           return info.param == ControlCaller::Proof::pidfd ? "Pidfd" : "StartTime";
                         });

}  // namespace
}  // namespace tey
