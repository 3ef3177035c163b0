/*
 * Tests the stat parser on fixed lines, then the liveness check on this process and on a forked
 * child as it goes from zombie to gone.
 */
#include "platform/linux/identity/process_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tey {
namespace {

TEST(ParseProcessStat, TakesStateAndStartWhateverTheName) {
  struct Case {
    const char* text;
    std::optional<char> state;
    std::uint64_t start;
  };
  // The second name holds ')' and spaces, so a parser that stopped at the first ')' would take the
  // wrong state. The third line ends before the 22nd field and must give nothing.
  const Case cases[] = {
      {"42 (sleep) S 1 42 42 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 12345 8192 10 1", 'S', 12345},
      {"7 (a) b) (c) Z 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", 'Z', 99},
      {"7 (x) R 1 2 3", std::nullopt, 0},
      {"no parenthesis", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = parseProcessStat(c.text);
    ASSERT_EQ(stat.has_value(), c.state.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->state, *c.state);
    EXPECT_EQ(stat->startTicks, c.start);
  }
}

// The kernel's record names a process by pid and start: a zombie, or a start that differs (the
// pid taken again), is not the process it recorded.
TEST(IsSameLiveProcess, RefusesAZombieAndAnotherStart) {
  const auto self = readProcessStat(::getpid());
  ASSERT_TRUE(self);
  const std::uint64_t nsPerTick =
      1'000'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // One nanosecond into the tick still rounds down to the same tick.
  EXPECT_TRUE(isSameLiveProcess(::getpid(), self->startTicks * nsPerTick + 1));
  EXPECT_TRUE(isSameLiveProcess(::getpid(), 0));
  EXPECT_FALSE(isSameLiveProcess(::getpid(), (self->startTicks + 5) * nsPerTick));

  const pid_t child = ::fork();
  // The child ends at once and stays a zombie until waitpid below, which gives the loop a steady
  // state to wait for.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 200; ++i) {
    const auto stat = readProcessStat(child);
    if (stat && stat->state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(isSameLiveProcess(child, 0)) << "a zombie";
  ::waitpid(child, nullptr, 0);
  // Once reaped, the child has no stat file left to read.
  EXPECT_FALSE(isSameLiveProcess(child, 0)) << "gone";
}

}  // namespace
}  // namespace tey
