#include "platform/linux/live/socket_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/live/nfqueue_flow_source.h"

namespace tey {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(SocketOwner, ReadsTheInodeOfASocketLinkOnly) {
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
TEST(SocketOwner, HoldersAreWhoeverHoldsTheSocketNow) {
  SocketOwnerFinder finder;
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

TEST(SocketOwner, ForgetsClosedSocketsSoTheCacheStaysBounded) {
  SocketOwnerFinder finder;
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

// The holder a decision is asked for, from the token the flow carries then.
std::optional<pid_t> holderOf(const FilterFlow& flow) {
  for (const pid_t pid : {1, 2, 3}) {
    if (flow.sourceAppAuditToken == auditTokenBytesForPid(pid)) return pid;
  }
  return std::nullopt;
}

// With several holders, any blocked one blocks; any watched one watches.
TEST(DecideForHolders, TheStrictestHolderDecides) {
  using Kind = NewFlowVerdict::Kind;
  const auto verdictFor = [](const FilterFlow& flow, Explanation* why) -> Decision<NewFlowVerdict> {
    const auto pid = holderOf(flow);
    if (why && pid) why->pid = *pid;
    if (!pid) return {NewFlowVerdict::allow(), DecidedBy::noOwner};
    if (*pid == 1) return {NewFlowVerdict::allow(), DecidedBy::noOwner};
    if (*pid == 2) return {NewFlowVerdict::filterData(), DecidedBy::notBlocked};
    return {NewFlowVerdict::drop(), DecidedBy::blocked};
  };
  struct Case {
    std::vector<pid_t> holders;
    Kind kind;
  };
  const Case cases[] = {
      {{}, Kind::allow},          {{1}, Kind::allow},   {{2}, Kind::filterData},
      {{1, 2}, Kind::filterData}, {{2, 3}, Kind::drop}, {{3, 2}, Kind::drop},
      {{1, 1, 3}, Kind::drop},
  };
  for (const auto& c : cases) {
    FilterFlow flow;
    EXPECT_EQ(decideForHolders<NewFlowVerdict>(c.holders, flow, nullptr, verdictFor).verdict.kind,
              c.kind);
    EXPECT_FALSE(flow.sourceAppAuditToken) << "the flow is left as it was given";
  }
  // The explanation is the deciding holder's, not the last one asked.
  FilterFlow flow;
  Explanation why;
  decideForHolders<NewFlowVerdict>({2, 1}, flow, &why, verdictFor);
  EXPECT_EQ(why.pid, 2);

  const auto dataFor = [](const FilterFlow& flow, Explanation*) -> Decision<DataVerdict> {
    if (holderOf(flow) == 3) return {DataVerdict::drop(), DecidedBy::blocked};
    return {DataVerdict::passAndPeek(), DecidedBy::notBlocked};
  };
  EXPECT_EQ(decideForHolders<DataVerdict>({1, 2}, flow, nullptr, dataFor).verdict.kind,
            DataVerdict::Kind::passAndPeek);
  EXPECT_EQ(decideForHolders<DataVerdict>({1, 3}, flow, nullptr, dataFor).verdict.kind,
            DataVerdict::Kind::drop);
}

}  // namespace
}  // namespace tey
