/*
 * Remembers which executable each socket-holding process was last seen running, so that execed()
 * can report those whose program changed. holding() adds processes, and keepOnly() drops those no
 * longer wanted.
 */
#include "platform/linux/live/core/redecision_policy.h"

namespace tey {

void RedecisionPolicy::holding(const std::vector<pid_t>& holders) {
  for (const pid_t pid : holders) {
    // A known pid keeps its old record; overwriting it here would hide a change from execed().
    if (!programs_.contains(pid)) programs_.emplace(pid, executableOf_(pid));
  }
}

bool RedecisionPolicy::execCheckDue(Clock::time_point now) {
  if (now < nextExecCheck_) return false;
  nextExecCheck_ = now + kExecCheckEvery;
  return true;
}

std::unordered_set<pid_t> RedecisionPolicy::execed() {
  std::unordered_set<pid_t> changed;
  for (auto it = programs_.begin(); it != programs_.end();) {
    auto now = executableOf_(it->first);
    if (now.empty()) {
      it = programs_.erase(it);
      continue;
    }
    if (now != it->second) {
      changed.insert(it->first);
      // Updating the record makes each change reported once.
      it->second = std::move(now);
    }
    ++it;
  }
  return changed;
}

void RedecisionPolicy::keepOnly(const std::unordered_set<pid_t>& holders) {
  std::erase_if(programs_, [&](const auto& entry) { return !holders.contains(entry.first); });
}

}  // namespace tey
