#include "platform/linux/live/kernel/proc_socket_holders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tey {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(ProcSocketHolders, ReadsTheInodeOfASocketLinkOnly) {
  struct Case {
    const char* link;
    std::optional<std::uint64_t> inode;
  };
  const Case cases[] = {
      {"socket:[123456]", 123456},
      {"socket:[0]", 0},
      {"socket:[18446744073709551615]", 18446744073709551615ull},
      {"socket:[18446744073709551616]", std::nullopt},
      {"socket:[]", std::nullopt},
      {"socket:[12a]", std::nullopt},
      {"socket:[12", std::nullopt},
      {"pipe:[123]", std::nullopt},
      {"/dev/null", std::nullopt},
      {"anon_inode:[eventpoll]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socketInodeOfLink(c.link), c.inode) << c.link;
}

std::uint64_t inodeOf(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return info.st_ino;
}

// A child that holds the socket and waits to be told to go.
pid_t childHolding(int fd) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)fd;
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Real processes: the holders of a socket are whoever holds it now, found again when it moves.
// A socket made straight into an io_uring's file table is in no descriptor: the ring's fdinfo
// (as the kernel writes it) names it. A table the kernel could not lock lists nothing.
TEST(ProcSocketHolders, ReadsTheSocketsOfAnIoUringsFileTable) {
  const std::string head =
      "pos:\t0\nflags:\t02000002\nmnt_id:\t17\nino:\t1472148\nSqMask:\t0x7\n"
      "SqThread:\t-1\nSqThreadCpu:\t-1\n";
  const std::string tail = "UserBufs:\t0\nPollList:\n  op=27, task_works=0\nCqOverflowList:\n";
  struct Case {
    const char* name;
    std::string fdinfo;
    std::vector<std::uint64_t> sockets;
  };
  const Case cases[] = {
      {"one socket", head + "UserFiles:\t1\n    0: socket:[1472149]\n" + tail, {1472149}},
      {"sockets among files",
       head +
           "UserFiles:\t4\n    0: socket:[11]\n    1: /home/a/notes.txt\n"
           "    2: socket:[12]\n   17: anon_inode:[eventfd]\n" +
           tail,
       {11, 12}},
      {"an empty table", head + "UserFiles:\t0\n" + tail, {}},
      {"no table", head + tail, {}},
      {"a name that only looks like one",
       head + "UserFiles:\t1\n    0: /tmp/socket:[9]\n" + tail,
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketInodesOfRing(c.fdinfo), c.sockets) << c.name;
  }
}

// Ping sockets are not in sock_diag; /proc/net/icmp and icmp6 list them by the identifier of
// their echoes, bound or not.
TEST(ProcSocketHolders, FindsAPingSocketByItsEchoIdentifier) {
  const std::string icmp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops             \n"
      "  4: 00000000:0F5B 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        "
      "0 52001 2 0000000000000000 0\n"
      "  9: 020012C6:1234 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        "
      "0 52002 2 0000000000000000 0\n";
  const std::string icmp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  1: B80D0120000000000000000002000000:1234 00000000000000000000000000000000:0000 07 "
      "00000000:00000000 00:00000000 00000000  1000        0 52003 2 0000000000000000 0\n";
  const std::array<std::uint8_t, 16> v4 = {198, 18, 0, 2};
  const std::array<std::uint8_t, 16> otherV4 = {198, 18, 0, 3};
  const std::array<std::uint8_t, 16> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                           0,    0,    0,    0,    0, 0, 0, 2};
  struct Case {
    const char* name;
    const std::string& table;
    int family;
    std::array<std::uint8_t, 16> address;
    std::uint16_t identifier;
    std::optional<std::uint64_t> inode;
    uid_t uid = 0;
  };
  const Case cases[] = {
      {"bound to the wildcard", icmp, AF_INET, v4, 0x0f5b, 52001, 1000},
      {"bound to the address", icmp, AF_INET, v4, 0x1234, 52002, 65534},
      {"bound to another address", icmp, AF_INET, otherV4, 0x1234, std::nullopt},
      {"another identifier", icmp, AF_INET, v4, 0x1235, std::nullopt},
      {"ipv6", icmp6, AF_INET6, v6, 0x1234, 52003, 1000},
      {"header only", icmp.substr(0, icmp.find('\n') + 1), AF_INET, v4, 0x0f5b, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = pingSocket(c.table, c.family, c.address, c.identifier);
    ASSERT_EQ(found.has_value(), c.inode.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->inode, *c.inode) << c.name;
      EXPECT_EQ(found->uid, c.uid) << c.name;
    }
  }
}

TEST(ProcSocketHolders, HoldersAreWhoeverHoldsTheSocketNow) {
  ProcSocketHolders finder;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::uint64_t inode = inodeOf(fd);
  EXPECT_THAT(finder.holders(inode, true), ElementsAre(::getpid()));

  // Shared with a child: both hold it.
  const pid_t child = childHolding(fd);
  EXPECT_THAT(finder.holders(inode, true), UnorderedElementsAre(::getpid(), child));

  // Handed on: the opener lets go, the child is the holder, found without being asked to scan.
  ::close(fd);
  EXPECT_THAT(finder.holders(inode), ElementsAre(child));

  // Held by nobody: nothing, and not looked for again at once.
  reap(child);
  EXPECT_TRUE(finder.holders(inode, true).empty());
  EXPECT_TRUE(finder.holders(inode).empty());
  EXPECT_TRUE(finder.holders(0).empty());
}

// Where the kernel names a socket's maker, that one process is read, not all of /proc; all of
// it is read only once the holders known have let go of the socket (handed on).
TEST(ProcSocketHolders, ACandidateIsReadAloneAndAHandOverStillFound) {
  ProcSocketHolders finder;
  finder.followSharing(false);
  const int made = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(made, 0);
  const std::uint64_t inode = inodeOf(made);
  const pid_t maker = childHolding(made);
  ::close(made);
  // Held by another process alone.
  const int elsewhere = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(elsewhere, 0);
  const pid_t other = childHolding(elsewhere);
  ::close(elsewhere);

  EXPECT_THAT(finder.holders(inode, false, false, {}, {maker}), ElementsAre(maker));
  // A full read would have recorded the other child's socket too.
  ProcSocketHolders reference;
  EXPECT_EQ(finder.cachedSockets(), reference.socketsOf(maker).size());

  // Handed on: the maker lets go, and only then is /proc read whole.
  const int handed = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(handed, 0);
  const std::uint64_t handedInode = inodeOf(handed);
  EXPECT_THAT(finder.holders(handedInode, false, false, {}, {::getpid()}), ElementsAre(::getpid()));
  const pid_t taker = childHolding(handed);
  ::close(handed);
  EXPECT_THAT(finder.holders(handedInode), ElementsAre(taker));
  for (const pid_t pid : {maker, other, taker}) reap(pid);
}

// A process whose first thread has ended shows no descriptors of its own; its other threads
// still hold its sockets.
TEST(ProcSocketHolders, AHolderWhoseFirstThreadEndedIsFound) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::uint64_t inode = inodeOf(fd);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    pthread_t worker;
    pthread_create(
        &worker, nullptr,
        [](void* end) -> void* {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          (void)!::write(static_cast<int>(reinterpret_cast<std::intptr_t>(end)), "x", 1);
          ::pause();
          return nullptr;
        },
        reinterpret_cast<void*>(static_cast<std::intptr_t>(ready[1])));
    // Only this thread ends, unwinding nothing of the test runner's.
    ::syscall(SYS_exit, 0);
  }
  ::close(fd);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ProcSocketHolders finder;
  EXPECT_THAT(finder.holders(inode, true), ElementsAre(child));
  EXPECT_THAT(finder.socketsOf(child), ::testing::Contains(inode));
  reap(child);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(ProcSocketHolders, ForgetsClosedSocketsSoTheCacheStaysBounded) {
  ProcSocketHolders finder;
  std::vector<int> fds;
  for (int i = 0; i < 50; ++i) fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  finder.rescanNow();
  const auto before = finder.cachedSockets();
  for (const int fd : fds) {
    finder.forget(inodeOf(fd));
    ::close(fd);
  }
  EXPECT_EQ(finder.cachedSockets(), before - fds.size());
}

}  // namespace
}  // namespace tey
