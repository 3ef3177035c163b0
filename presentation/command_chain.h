// A window's actions, run by the command one at a time in the order they were asked for. The
// system keeps no lock on its filter preferences: two changes at once would both load, edit and
// save, and the later save would drop the earlier block while the window says "blocked".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "presentation/face_model.h"

namespace tey {

// Thread-safe. Each action runs on the chain's own thread, never on the window's (the command
// may wait there for the system, or for a password); its answer is handed to the window's
// thread by deliver.
class CommandChain {
 public:
  using Runner = std::function<CommandRun(const std::vector<std::string>& words)>;
  // Runs the callback on the window's thread, later (the main queue on a Mac).
  using Deliver = std::function<void(std::function<void()> callback)>;

  CommandChain(Runner run, Deliver deliver);
  // Actions already asked for still run; then the thread ends.
  ~CommandChain();
  CommandChain(const CommandChain&) = delete;
  CommandChain& operator=(const CommandChain&) = delete;

  void submit(std::vector<std::string> words, std::function<void(const CommandRun&)> done);

 private:
  struct Action {
    std::vector<std::string> words;
    std::function<void(const CommandRun&)> done;
  };
  void serve();

  const Runner run_;
  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Action> queue_;  // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread thread_;        // last: it starts once the rest is made
};

}  // namespace tey
