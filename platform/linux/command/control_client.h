// The companion command's side of the filter's control socket.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "common/failure.h"
#include "companion/control_protocol.h"

namespace tey {

// The filter's reply; a Failure when none came (ENOENT or ECONNREFUSED: no filter listens).
// Waits as long as the filter may wait for a password dialog.
// An answer that comes in parts is handed to onOutput piece by piece as it comes (without it,
// the pieces are gathered into the reply's out): a long list is never held whole.
std::variant<ControlReply, Failure> askFilter(
    const std::string& socketPath, const ControlRequest& request,
    const std::function<void(std::string_view)>& onOutput = {});

// Whether the failure means that no filter is running there.
bool noFilterListens(const Failure& failure);

}  // namespace tey
