// A real child process for tests, killed and reaped when the handle goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tey::testing {

class ChildProcess {
 public:
  // Starts program with arguments (argv[0] is the program path).
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps the child; afterwards its pid names no process of ours.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Copies a real executable of this machine to path, keeping it runnable.
void copyExecutable(const std::string& from, const std::string& to);

}  // namespace tey::testing
