// Who gets a place on the control socket. Anyone may connect and subscribe to events without
// authorisation, so one user must not be able to take every place: each user has a share of
// connections, of event subscriptions and of requests a second, and root keeps room of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tey {

// Not thread-safe: the control server keeps it in a Guarded.
class ControlAdmission {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int connectionsPerUser = 8;   // a notification agent and a window fit with room to spare
    int connectionsOfUsers = 64;  // all users but root together
    int connectionsOfRoot = 16;   // beside them, so users cannot lock root out
    int subscriptionsPerUser = 4;
    // Requests of one user, root not counted: a burst, then this many a second.
    int requestBurst = 20;
    int requestsPerSecond = 5;
  };

  ControlAdmission() = default;
  explicit ControlAdmission(Limits limits) : limits_(limits) {}

  // A new connection: nothing when it may stay (and it is counted until release), otherwise
  // the sentence that refuses it.
  std::optional<std::string> admit(uid_t uid, Clock::time_point now);
  void release(uid_t uid, Clock::time_point now);
  // An admitted connection that asks to hear events.
  std::optional<std::string> subscribe(uid_t uid);
  void unsubscribe(uid_t uid);

  const Limits& limits() const { return limits_; }

 private:
  struct User {
    int connections = 0;
    int subscriptions = 0;
    double tokens = 0;
    Clock::time_point refilled{};
  };
  // What the user's allowance has grown back to by now.
  void refill(User& user, Clock::time_point now) const;
  Limits limits_;
  std::map<uid_t, User> users_;  // only users with a connection open or a spent request
  int ofUsers_ = 0;
};

}  // namespace tey
