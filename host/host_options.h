// Command-line options of tey-filter-host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "platform/linux/stderr_log.h"

namespace tey {

struct HostOptions {
  std::optional<std::string> configFile;
  std::optional<std::string> traceFile;  // "-" is standard input
  LogThreshold logLevel = LogThreshold::defaultLevel;
  bool jsonOutput = false;
  bool explain = false;
  std::string root = "/";
  bool osAtLeast15 = true;
  bool liveProcesses = false;
  bool stats = false;           // throughput and the filter's share of time, on stderr at the end
  std::optional<int> nfqueue;   // live filtering of this network namespace through that queue
  bool queueBalance = false;    // one queue per core from nfqueue on
  bool ebpf = true;             // socket owners from the kernel's eBPF record, else /proc alone
  bool dropOnOverload = false;  // a full queue drops packets instead of passing them
  // The companion's requests on this Unix socket (systemd's, if it passed one).
  std::optional<std::string> controlSocket;
  std::optional<std::string> stateDir;  // where the live filter keeps what blocks have run
  bool usage = true;                    // the live filter counts each application's usage
  int usageDays = 90;                   // days of usage kept in the state folder
  // The node exporter's textfile folder, where the filter's metrics are written while it exists.
  std::optional<std::string> metricsDir;
  std::string polkitBus;  // polkit's bus address; "" for the system bus
  bool help = false;      // --help: the usage, and nothing else
  bool version = false;   // --version
};

// A mistake in the options is a Failure whose what says it (its error 0).
Expected<HostOptions> parseHostOptions(const std::vector<std::string>& args);
const char* hostUsage();

}  // namespace tey
