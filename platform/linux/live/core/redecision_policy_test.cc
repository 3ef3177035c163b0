/*
 * Drives RedecisionPolicy against an invented process table, a map from pid to executable path.
 * Edits to the map between calls stand for execs, exits and reused pids, and execed() is then
 * asked what it noticed. Time is passed in as computed points, so nothing sleeps.
 */
#include "platform/linux/live/core/redecision_policy.h"

#include <gtest/gtest.h>

#include <map>

namespace tey {
namespace {

using Clock = RedecisionPolicy::Clock;

// The returned function captures this, so the object must outlive the policy. A pid missing from
// the map reads as "", the answer for a process that is gone.
struct FakeProcesses {
  std::map<pid_t, std::string> programs;
  int reads = 0;
  RedecisionPolicy::ExecutableOf reader() {
    return [this](pid_t pid) {
      ++reads;
      const auto found = programs.find(pid);
      return found == programs.end() ? std::string() : found->second;
    };
  }
};

TEST(RedecisionPolicy, AnExecIsNoticedOnceAndAGoneHolderForgotten) {
  FakeProcesses processes;
  processes.programs = {{10, "/usr/bin/sh"}, {11, "/usr/bin/curl"}, {12, "/usr/bin/wget"}};
  RedecisionPolicy policy(processes.reader());
  policy.holding({10, 11});
  policy.holding({11, 12});
  // Pid 11 is named in both calls but read once: three reads, not four.
  EXPECT_EQ(processes.reads, 3) << "a holder's program is read once";
  EXPECT_TRUE(policy.execed().empty());

  processes.programs[10] = "/opt/chat/chat";  // sh became the blocked application
  processes.programs.erase(12);               // wget ended
  EXPECT_EQ(policy.execed(), (std::unordered_set<pid_t>{10}));
  EXPECT_TRUE(policy.execed().empty()) << "the same exec counts once";
  EXPECT_EQ(policy.remembered(), 2u);

  // A pid used again is a new process: remembered afresh, not taken for an exec.
  processes.programs[12] = "/usr/bin/ssh";
  // Were wget still remembered for 12, ssh would count as an exec.
  policy.holding({12});
  EXPECT_TRUE(policy.execed().empty());
}

TEST(RedecisionPolicy, TheExecCheckRunsEveryFiftyMilliseconds) {
  FakeProcesses processes;
  RedecisionPolicy policy(processes.reader());
  const auto start = Clock::now();
  EXPECT_TRUE(policy.execCheckDue(start));
  EXPECT_FALSE(policy.execCheckDue(start + std::chrono::milliseconds(49)));
  // The refused call at 49 ms must not postpone the check: it stays due at 50 ms, that instant
  // included.
  EXPECT_EQ(policy.nextExecCheck(), start + RedecisionPolicy::kExecCheckEvery);
  EXPECT_TRUE(policy.execCheckDue(start + RedecisionPolicy::kExecCheckEvery));
}

TEST(RedecisionPolicy, TheSweepKeepsOnlyCurrentHolders) {
  FakeProcesses processes;
  processes.programs = {{1, "/a"}, {2, "/b"}, {3, "/c"}};
  RedecisionPolicy policy(processes.reader());
  policy.holding({1, 2, 3});
  policy.keepOnly({2});
  EXPECT_EQ(policy.remembered(), 1u);
  // Were pid 1 still remembered, this change would be reported.
  processes.programs[1] = "/changed";
  EXPECT_TRUE(policy.execed().empty()) << "a holder no longer holding is not watched";
}

}  // namespace
}  // namespace tey
