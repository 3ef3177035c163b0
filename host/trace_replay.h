// Replays a recorded stream of flow events (JSON Lines) through the filter's entry points,
// playing the operating system: processes, clock, configuration and flows.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "host/host_options.h"

namespace tey {

// Not thread-safe: one thread replays; the filter inside may use more.
class TraceSession {
 public:
  TraceSession(const HostOptions& options, std::ostream& out, std::ostream& err);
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
