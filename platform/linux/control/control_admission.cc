/*
 * Decides whether a uid may open another connection, using a refilling allowance of requests per
 * user and caps on open connections. An admitted connection is counted by admit and must be given
 * back once through release, which keeps the per-user counts and the shared total ofUsers_ in
 * step. When that total is full, makeRoomFor names a user who could give up a connection, but
 * changes nothing itself. The caller passes in the time.
 */
#include "platform/linux/control/control_admission.h"

#include <algorithm>

namespace tey {

std::optional<std::string> ControlAdmission::admit(uid_t uid, Clock::time_point now) {
  const auto emplaced = users_.try_emplace(uid);
  const auto it = emplaced.first;
  const bool added = emplaced.second;
  User& user = it->second;
  // A refused newcomer leaves no entry behind.
  const auto forget = [&] {
    if (added) users_.erase(it);
  };
  // Root spends no tokens and stays out of ofUsers_, so users filling the shared total can't keep
  // it out; release skips uid 0 to match.
  if (uid == 0) {
    if (user.connections >= limits_.connectionsOfRoot) {
      forget();
      return "the filter is busy: root has " + std::to_string(user.connections) +
             " connections open; try again";
    }
    ++user.connections;
    return std::nullopt;
  }
  if (added) {
    user.tokens = limits_.requestBurst;
    user.refilled = now;
  } else {
    refill(user, now);
  }
  const std::string who = "uid " + std::to_string(uid);
  if (user.tokens < 1) {
    forget();
    return "too many requests from " + who + " (more than " +
           std::to_string(limits_.requestsPerSecond) + " a second); wait a moment and try again";
  }
  if (user.connections >= limits_.connectionsPerUser) {
    forget();
    return who + " has " + std::to_string(user.connections) +
           " connections to the filter open, the most one user may; close one and try again";
  }
  if (ofUsers_ >= limits_.connectionsOfUsers) {
    forget();
    return "the filter is busy; try again";
  }
  // Paid only once every check has passed, so a refusal costs no token.
  user.tokens -= 1;
  ++user.connections;
  ++ofUsers_;
  return std::nullopt;
}

void ControlAdmission::refill(User& user, Clock::time_point now) const {
  // A time not after the last refill changes nothing, so tokens never shrink here. Fractions are
  // kept: at 5 requests a second, 0.5 seconds adds 2.5 tokens, up to the burst.
  if (now <= user.refilled) return;
  const double seconds = std::chrono::duration<double>(now - user.refilled).count();
  user.tokens =
      std::min<double>(limits_.requestBurst, user.tokens + seconds * limits_.requestsPerSecond);
  user.refilled = now;
}

std::optional<uid_t> ControlAdmission::makeRoomFor(uid_t uid, Clock::time_point now) const {
  if (uid == 0 || ofUsers_ < limits_.connectionsOfUsers) return std::nullopt;
  const auto own = users_.find(uid);
  const int holds = own == users_.end() ? 0 : own->second.connections;
  if (own != users_.end()) {
    // Refilled on a copy, since this only asks: a user whose own limits would refuse the request
    // must not cost another a connection.
    User allowance = own->second;
    refill(allowance, now);
    if (allowance.tokens < 1 || holds >= limits_.connectionsPerUser) return std::nullopt;
  }
  std::optional<uid_t> most;
  // The other must hold at least two more than the asker: with 1 held, only a user with 3 or more
  // qualifies, leaving both at 2.
  int mostHeld = holds + 1;
  for (const auto& [other, user] : users_) {
    if (other == 0 || other == uid || user.connections <= mostHeld) continue;
    if (user.connections - user.working <= 0) continue;  // all at work: none to give up
    most = other;
    mostHeld = user.connections;
  }
  return most;
}

void ControlAdmission::startWork(uid_t uid) {
  if (const auto it = users_.find(uid); it != users_.end()) ++it->second.working;
}

void ControlAdmission::release(uid_t uid, Clock::time_point now, bool working) {
  const auto it = users_.find(uid);
  // An unmatched release is ignored, keeping the counts from going below zero.
  if (it == users_.end() || it->second.connections == 0) return;
  User& user = it->second;
  --user.connections;
  if (working && user.working > 0) --user.working;
  if (uid != 0) {
    --ofUsers_;
    refill(user, now);
  }
  // A user with nothing open and its whole allowance back needs no entry.
  if (user.connections == 0 && user.subscriptions == 0 &&
      (uid == 0 || user.tokens >= limits_.requestBurst)) {
    users_.erase(it);
  }
}

std::optional<std::string> ControlAdmission::subscribe(uid_t uid) {
  User& user = users_[uid];
  if (uid != 0 && user.subscriptions >= limits_.subscriptionsPerUser) {
    return "uid " + std::to_string(uid) + " listens to the filter's events " +
           std::to_string(user.subscriptions) + " times already, the most one user may";
  }
  ++user.subscriptions;
  return std::nullopt;
}

void ControlAdmission::unsubscribe(uid_t uid) {
  const auto it = users_.find(uid);
  if (it != users_.end() && it->second.subscriptions > 0) --it->second.subscriptions;
}

}  // namespace tey
