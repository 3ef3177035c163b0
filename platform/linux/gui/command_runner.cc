#include "platform/linux/gui/command_runner.h"

#include <QPointer>

#include "companion/companion_verbs.h"
#include "platform/linux/command/linux_ctl.h"

namespace tey {

RunWords linuxCommand(const std::string& control) {
  return [control](const std::vector<std::string>& words) {
    std::vector<std::string> args;
    if (!control.empty()) args = {"--control", control};
    args.insert(args.end(), words.begin(), words.end());
    return runCommand(linuxCtlPlatform(), args);
  };
}

CommandRunner::CommandRunner(RunWords run, QObject* parent)
    : QObject(parent), run_(std::move(run)) {
  // Enough for a password dialog or two and the refreshes beside them.
  pool_.setMaxThreadCount(4);
}

CommandRunner::~CommandRunner() { pool_.waitForDone(); }

void CommandRunner::run(std::vector<std::string> words,
                        std::function<void(const CommandRun&)> done) {
  ++pending_;
  QPointer<CommandRunner> self(this);
  pool_.start([self, run = run_, words = std::move(words), done = std::move(done)] {
    auto answer = run(words);
    // The destructor waits for the pool, so self is alive here; the call lands on its thread.
    QMetaObject::invokeMethod(
        self.data(),
        [self, answer = std::move(answer), done] {
          if (!self) return;
          --self->pending_;
          done(answer);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace tey
