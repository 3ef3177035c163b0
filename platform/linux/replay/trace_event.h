// One line of a trace, parsed into a typed event. Parsing is apart from replaying, so that
// every way a line can be wrong is tested on the text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/expected.h"
#include "common/plist_value.h"
#include "provider/filter_host.h"

namespace tey {

struct ProcessStarted {
  std::int32_t pid = 0;
  std::string path;
  bool operator==(const ProcessStarted&) const = default;
};
struct ProcessExited {
  std::int32_t pid = 0;
  bool operator==(const ProcessExited&) const = default;
};
struct ConfigurationChanged {
  std::optional<PlistDictionary> vendorConfiguration;  // null in the trace: no configuration
  bool operator==(const ConfigurationChanged&) const = default;
};
struct NewFlow {
  std::int64_t id = 0;
  FilterFlow flow;
  bool operator==(const NewFlow&) const = default;
};
struct FlowData {
  std::int64_t id = 0;
  bool inbound = false;
  std::uint64_t offset = 0;
  bool operator==(const FlowData&) const = default;
};
struct FlowClosed {
  std::int64_t id = 0;
  bool operator==(const FlowClosed&) const = default;
};

struct TraceEvent {
  std::optional<double> at;  // the wall clock from this event on, seconds since 1970
  std::variant<ProcessStarted, ProcessExited, ConfigurationChanged, NewFlow, FlowData, FlowClosed>
      what;
  bool operator==(const TraceEvent&) const = default;
};

// Never throws: any bytes give an event or the failure that says why they do not. osAtLeast15 picks
// which remote-endpoint property a "host" fills, as the simulated system version would. Common
// lines are read without a JSON tree; every other line by the full reader.
Expected<TraceEvent> parseTraceLine(std::string_view line, bool osAtLeast15);
// The full reader alone: what parseTraceLine must answer for every line (tests, fuzzing).
Expected<TraceEvent> parseTraceLineFully(std::string_view line, bool osAtLeast15);

}  // namespace tey
