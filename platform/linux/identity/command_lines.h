// What a running program is, from its command line, its wrapper script and /proc/<pid>/stat.
// Pure functions on text; nothing here reads a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

// The programs a shell wrapper script ends in: each "exec PROGRAM ..." command whose program
// is written plainly, as a literal word or one built only of variables the script sets once to
// literal values ("LIBDIR=/usr/lib/$APPNAME"). Paths stay as written; bare names are for the
// caller to look up in PATH. Nothing for text that is not a sh or bash script.
std::vector<std::string> wrapperExecTargets(std::string_view script);

// The script or jar an interpreter runs, from its command line (argv[0] first): the first
// argument that is not an option or an option's value, or java's -jar argument. Nothing when
// it runs code given inline (-c, -e, -m, a main class) or reads standard input.
std::optional<std::string> scriptOfCommandLine(const std::vector<std::string>& argv);

struct CommandLineScript {
  std::optional<std::string> script;
  // Runners the script goes through first, each also code that runs: a profiler or debugger
  // module run as a file (python3 /usr/lib/python3.11/cProfile.py SCRIPT).
  std::vector<std::string> runners;
  // A module run by name (python3 -m NAME) that runs no file named on the command line; the
  // caller finds it where Python looks first, the working folder.
  std::optional<std::string> module;
  // The script is a bare name for the interpreter to find in PATH (perl -S).
  bool onPath = false;
  // No script file: the code comes on the command line (-c, -e) or on standard input, and so
  // from whoever ran it.
  bool givenCode = false;
};
CommandLineScript readCommandLineScript(const std::vector<std::string>& argv);

// Whether a program's file name is an interpreter's, versioned or not: python3, python3.11,
// perl5.36.0, ruby3.1, node, nodejs, sh, bash, dash.
bool isInterpreterName(std::string_view name);

// The parent's pid from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold anything).
std::optional<std::int32_t> parentPidOfStat(std::string_view stat);

// The effective uid from /proc/<pid>/status ("Uid:\treal\teffective\tsaved\tfs"), which every
// user may read, unlike the ownership of /proc/<pid>, which a program that is not dumpable
// gives to root.
std::optional<std::uint32_t> effectiveUidOfStatus(std::string_view status);
// The parent's pid from the same file ("PPid:\t123"): one read gives both.
std::optional<std::int32_t> parentPidOfStatus(std::string_view status);

}  // namespace tey
