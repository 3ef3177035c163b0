// The machine's processes that hold open network connections, found through /proc: each
// process's socket descriptors against the connection tables of its own network namespace.
#pragma once

#include <cstdint>
#include <vector>

namespace tey {

struct ProcessConnections {
  std::int32_t pid = 0;
  int connections = 0;  // TCP connections not listening or closed, and connected UDP sockets
};

// Every process with at least one connection, by pid; with alsoIdle, every other process this
// user may read too (with 0). Processes that vanish or cannot be read meanwhile are left out.
std::vector<ProcessConnections> processesWithConnections(bool alsoIdle = false);

}  // namespace tey
