// Replays a recorded stream of flow events (JSON Lines) through the filter's entry points,
// playing the operating system: processes, clock, configuration and flows.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/stderr_log.h"

namespace tey {

struct ReplayOptions {
  std::optional<std::string> configFile;  // the configuration in force at the start
  LogThreshold logLevel = LogThreshold::defaultLevel;
  bool jsonOutput = false;
  bool explain = false;
  std::string root = "/";  // read as the machine's / for bundle files
  bool osAtLeast15 = true;
  bool liveProcesses = false;  // processes of this machine instead of the trace's
  bool stats = false;          // throughput and the filter's share of time, on stderr at the end
};

// Not thread-safe: one thread replays; the filter inside may use more.
class TraceSession {
 public:
  TraceSession(const ReplayOptions& options, std::ostream& out, std::ostream& err);
  ~TraceSession();

  // Creates and starts the provider, with the --config file's configuration if one was given.
  void start();
  // Answers each line in order; 0 when every line was good, else 1.
  int run(std::istream& in);
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tey
