// The window's commands, run off its thread: a block may wait minutes for a password dialog,
// and the window keeps answering meanwhile. Each answer comes back on the window's thread.
#pragma once

#include <QObject>
#include <QThreadPool>
#include <functional>
#include <string>
#include <vector>

#include "presentation/face_model.h"

namespace tey {

// Runs the command's words as tey-filter-ctl would, in this process.
using RunWords = std::function<CommandRun(const std::vector<std::string>& words)>;

// The Linux command itself; control: the filter's socket ("" for the usual one).
RunWords linuxCommand(const std::string& control);

// Thread-affine: made, used and destroyed on the window's thread.
class CommandRunner : public QObject {
  Q_OBJECT

 public:
  explicit CommandRunner(RunWords run, QObject* parent = nullptr);
  ~CommandRunner() override;

  // done runs on this object's thread; never after this object is gone.
  void run(std::vector<std::string> words, std::function<void(const CommandRun&)> done);
  // How many runs have not answered yet.
  int pending() const { return pending_; }

 private:
  RunWords run_;
  QThreadPool pool_;
  int pending_ = 0;
};

}  // namespace tey
