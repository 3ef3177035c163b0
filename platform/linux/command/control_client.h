// The companion command's side of the filter's control socket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/failure.h"
#include "companion/control_protocol.h"

namespace tey {

// The filter's reply; a Failure when none came (ENOENT or ECONNREFUSED: no filter listens).
// Waits as long as the filter may wait for a password dialog.
// An answer that comes in parts is handed to onOutput piece by piece as it comes (without it,
// the pieces are gathered into the reply's out): a long list is never held whole.
// A typed list's rows are handed to onRows likewise, in pieces of its lines.
Expected<ControlReply> askFilter(const std::string& socketPath, const ControlRequest& request,
                                 const std::function<void(std::string_view)>& onOutput = {},
                                 const std::function<void(std::string_view)>& onRows = {});

// Whether the failure means that no filter listens there.
bool noFilterListens(const Failure& failure);

// The pid of a filter that runs for this socket though it may not be reachable there (its socket
// file removed, say); nothing when none runs.
std::optional<pid_t> filterRunningFor(const std::string& socketPath);

// How the filter's service failed for good, as the service manager noted it beside the socket;
// nothing when it did not.
struct ServiceFailure {
  std::string at;      // "2027-01-02T18:05:05Z"
  std::string result;  // "start-limit-hit", "exit-code", ...
};
std::optional<ServiceFailure> serviceFailureFor(const std::string& socketPath);

}  // namespace tey
