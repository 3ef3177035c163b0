// The companion command's side of the filter's control socket.
#pragma once

#include <string>
#include <variant>

#include "common/failure.h"
#include "companion/control_protocol.h"

namespace tey {

// The filter's reply; a Failure when none came (ENOENT or ECONNREFUSED: no filter listens).
// Waits as long as the filter may wait for a password dialog.
std::variant<ControlReply, Failure> askFilter(const std::string& socketPath,
                                              const ControlRequest& request);

// Whether the failure means that no filter is running there.
bool noFilterListens(const Failure& failure);

}  // namespace tey
