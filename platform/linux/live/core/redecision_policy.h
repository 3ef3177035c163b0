// When the live filter decides its watched connections again, beyond their own packets: a
// change of the block list or the wall clock (all of them, at once), a holder that became
// another program (those it holds, within kExecCheckEvery), and the once-a-second sweep (all
// of them: what no event reports, such as a move into another unit or a socket handed on).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tey {

// Not thread-safe: the queue's thread owns it.
class RedecisionPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // How soon a holder's exec into another program is noticed: one readlink per holder each time.
  static constexpr auto kExecCheckEvery = std::chrono::milliseconds(50);
  // The executable a process runs now, "" when it is gone.
  using ExecutableOf = std::function<std::string(pid_t)>;

  explicit RedecisionPolicy(ExecutableOf executableOf) : executableOf_(std::move(executableOf)) {}

  // The holders of a watched connection at its last decision: their programs are remembered
  // so that an exec is noticed.
  void holding(const std::vector<pid_t>& holders);
  // Whether the exec check is due; it then counts as done until kExecCheckEvery later.
  bool execCheckDue(Clock::time_point now);
  Clock::time_point nextExecCheck() const { return nextExecCheck_; }
  // The holders that run another program than when they were remembered. A holder that is
  // gone is forgotten, so a pid used again is remembered afresh.
  std::unordered_set<pid_t> execed();
  // After the sweep: only these holders are remembered further.
  void keepOnly(const std::unordered_set<pid_t>& holders);
  std::size_t remembered() const { return programs_.size(); }

 private:
  ExecutableOf executableOf_;
  std::unordered_map<pid_t, std::string> programs_;  // holder -> its executable
  Clock::time_point nextExecCheck_{};
};

}  // namespace tey
