// The filter's answer to the command's usage request, from the ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "companion/control_protocol.h"
#include "platform/linux/usage/usage_service.h"

namespace tey {

// The request's user settled and allowed (none: every user's). userName: how a uid is shown.
ControlReply answerUsageRequest(UsageService& service, const ControlRequest& request,
                                const std::function<std::string(std::uint32_t)>& userName);

}  // namespace tey
