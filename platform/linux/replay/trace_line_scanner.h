// The lines a trace is mostly made of (new flows, data, closes, processes, exits, with the
// fields that recorders write) read straight into the event by a scanner of their own, without
// a JSON tree. Anything else (a configuration, another field, a repeated key, an escape or a
// byte beyond ASCII in a text, a value of another type or size, any doubt) gives nothing, and
// the full reader answers the line: its events and refusals stay the reference.
#pragma once

#include <optional>
#include <string_view>

#include "platform/linux/replay/trace_event.h"

namespace tey {

// Nothing where the full reader must answer; may throw std::bad_alloc.
std::optional<TraceEvent> scanCommonTraceLine(std::string_view line, bool osAtLeast15);

}  // namespace tey
