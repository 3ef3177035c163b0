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

// Copies a real executable of this machine to path, keeping it runnable, as a program of its
// own: its build ID is made the path's, so the filter does not take it for the original.
void copyExecutable(const std::string& from, const std::string& to);

}  // namespace tey::testing

namespace tey::testing {

// A program run with its standard input from a file and its output into files, as a user runs
// it from a shell. Killed and reaped when the handle goes.
class SpawnedProgram {
 public:
  struct Options {
    std::string input;             // written to a file that becomes standard input
    std::vector<std::string> env;  // added to this process's environment; "JOURNAL_STREAM=err"
                                   // names the standard-error file as the journal's stream
  };
  SpawnedProgram(const std::string& folder, const std::vector<std::string>& argv, Options options);
  SpawnedProgram(const std::string& folder, const std::vector<std::string>& argv)
      : SpawnedProgram(folder, argv, Options{}) {}
  ~SpawnedProgram();
  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  // The exit status, or 128 + the signal that ended it.
  int wait();
  void signal(int number);
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits up to ten seconds until the stream holds count occurrences of text.
  bool waitFor(const std::string& text, bool inErr = true, int count = 1) const;

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

std::string readFile(const std::string& path);
int countOf(const std::string& text, const std::string& part);

}  // namespace tey::testing
