// Who gets a place on the control socket. Anyone may connect and subscribe to events without
// authorisation, so no set of users may take every place from the rest: each user has a share of
// connections, of event subscriptions and of requests a second; once all users' places are
// taken, the user holding the most gives way to one holding fewer; and root keeps room of its
// own.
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
    // An idle connection costs the server next to nothing: a window, agents and scripts fit.
    int connectionsPerUser = 32;
    int connectionsOfUsers = 256;  // all users but root together
    int connectionsOfRoot = 32;    // beside them, so users cannot lock root out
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
  // While every user's place is taken: the user who should give up a place so that uid may
  // come in, the one holding the most, more than uid holds by two or more, with a place not at
  // work (waiting for its request, or listening). Nothing for root, who has room of its own,
  // while places are free, or when uid would be refused anyway (its requests spent): a caller
  // refused must not cost anyone a place. The server closes that connection and releases it
  // first.
  std::optional<uid_t> makeRoomFor(uid_t uid, Clock::time_point now) const;
  // An admitted connection whose request goes to work: it is not given up for another's.
  void startWork(uid_t uid);
  // The connection goes: at work (its request answered) or not.
  void release(uid_t uid, Clock::time_point now, bool working = false);
  // An admitted connection that asks to hear events.
  std::optional<std::string> subscribe(uid_t uid);
  void unsubscribe(uid_t uid);

  const Limits& limits() const { return limits_; }

 private:
  struct User {
    int connections = 0;
    int working = 0;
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
