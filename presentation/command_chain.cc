/*
 * Queues each submitted action under the mutex and lets one thread take, run and answer them in
 * turn. The mutex is held only to touch the queue, so submit never waits for a running command.
 */
#include "presentation/command_chain.h"

namespace tey {

CommandChain::CommandChain(Runner run, Deliver deliver)
    : run_(std::move(run)), deliver_(std::move(deliver)), thread_([this] { serve(); }) {}

CommandChain::~CommandChain() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so it cannot change between serve's check and its sleep; that would
    // lose the wake-up and hang the join.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CommandChain::submit(std::vector<std::string> words,
                          std::function<void(const CommandRun&)> done) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(words), std::move(done)});
  }
  wake_.notify_one();
}

void CommandChain::serve() {
  for (;;) {
    Action action;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with nothing left
      action = std::move(queue_.front());
      queue_.pop_front();
    }
    CommandRun answer = run_(action.words);
    if (action.done) {
      deliver_([done = std::move(action.done), answer = std::move(answer)] { done(answer); });
    }
  }
}

}  // namespace tey
