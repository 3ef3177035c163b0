// The full reader of a trace line (parseTraceLineFully): a JSON tree of the line, every field
// checked before it is read. A refusal is thrown where it is found and becomes the line's
// failure at the one way out, at the end of this file.
#include <cmath>
#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ownership/process_layer.h"
#include "platform/linux/replay/json_plist.h"
#include "platform/linux/replay/trace_event.h"

namespace tey {

using nlohmann::json;

namespace {

// Carries a reason out of however many helpers are open to the catch in parseTraceLineFully. It
// derives from nothing, so it needs a clause of its own there.
struct Refused {
  std::string reason;
};

// Reads two digits of either case as one byte: 0aFF gives 10 and 255. An odd length or a foreign
// character gives nullopt, whereas empty text gives an empty vector, which counts as success.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

// The result refers into object, so it must not outlive the tree. A member that is present but
// null is returned, and the caller's type check refuses it.
const json& field(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) throw Refused{"missing field " + quoted(name)};
  return *found;
}

// The parser holds a whole number above INT64_MAX as unsigned, and get would wrap it:
// 18446744073709551615 would come out as -1. Hence the check before the read. A whole number too
// large even for unsigned, and one written 1.0, are held as doubles and fail the first test.
std::int64_t integerField(const json& value, const char* name) {
  if (!value.is_number_integer()) throw Refused{quoted(name) + " must be an integer"};
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    throw Refused{quoted(name) + " is out of range"};
  }
  return value.get<std::int64_t>();
}

// The range is checked before the cast, as 4294967296 would otherwise be cut to pid 0.
std::int32_t pidField(const json& value, const char* name) {
  const auto pid = integerField(value, name);
  if (pid < INT32_MIN || pid > INT32_MAX) throw Refused{quoted(name) + " is out of range"};
  return static_cast<std::int32_t>(pid);
}

std::uint64_t nonNegative(const json& value, const char* name) {
  const auto n = integerField(value, name);
  if (n < 0) throw Refused{quoted(name) + " must not be negative"};
  return static_cast<std::uint64_t>(n);
}

std::string textField(const json& value, const char* name) {
  if (!value.is_string()) throw Refused{quoted(name) + " must be text"};
  return value.get<std::string>();
}

// No kind means a host endpoint, and so does any text but "other"; a kind that is not text is
// refused.
bool isOtherKind(const json& endpoint) {
  const auto kind = endpoint.find("kind");
  if (kind == endpoint.end()) return false;
  return textField(*kind, "kind") == "other";
}

// Builds the flow in steps of which the later win: host fills one endpoint by system version, then
// an explicit endpoint object replaces whatever host put in the same property.
FilterFlow parseFlow(const json& event, bool osAtLeast15) {
  FilterFlow flow;
  flow.endpoints.osAtLeast15 = osAtLeast15;
  if (const auto found = event.find("socket"); found != event.end()) {
    if (!found->is_boolean()) throw Refused{"\"socket\" must be true or false"};
    flow.isSocketFlow = found->get<bool>();
  }
  if (const auto found = event.find("token"); found != event.end()) {
    // Even a null token excludes pid. On its own a null is accepted and leaves the token as
    // FilterFlow starts it.
    if (event.contains("pid")) throw Refused{"both \"pid\" and \"token\""};
    if (!found->is_null()) {
      auto bytes = decodeHex(textField(*found, "token"));
      if (!bytes) throw Refused{"\"token\" must be hex bytes"};
      flow.sourceAppAuditToken = std::move(*bytes);
    }
  } else {
    flow.sourceAppAuditToken = auditTokenBytesForPid(pidField(field(event, "pid"), "pid"));
  }
  if (const auto found = event.find("host"); found != event.end()) {
    auto host = textField(*found, "host");
    if (osAtLeast15) {
      flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{std::move(host), 0};
    } else {
      flow.endpoints.remoteEndpoint = FlowEndpoints::HostEndpoint{std::move(host)};
    }
  }
  if (const auto found = event.find("remoteFlowEndpoint"); found != event.end()) {
    if (!found->is_object()) throw Refused{"\"remoteFlowEndpoint\" must be an object"};
    if (isOtherKind(*found)) {
      flow.endpoints.remoteFlowEndpoint = FlowEndpoints::OtherKind{};
    } else {
      // The port is checked before the host is looked up, and before the cast to 16 bits, which
      // would turn 70000 into 4464. A missing port counts as 0.
      const auto port = found->contains("port") ? integerField((*found)["port"], "port") : 0;
      if (port < 0 || port > 65535) throw Refused{"\"port\" must be 0 to 65535"};
      flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{
          textField(field(*found, "host"), "host"), static_cast<std::uint16_t>(port)};
    }
  }
  if (const auto found = event.find("remoteEndpoint"); found != event.end()) {
    if (!found->is_object()) throw Refused{"\"remoteEndpoint\" must be an object"};
    if (isOtherKind(*found)) {
      flow.endpoints.remoteEndpoint = FlowEndpoints::OtherKind{};
    } else {
      flow.endpoints.remoteEndpoint =
          FlowEndpoints::HostEndpoint{textField(field(*found, "hostname"), "hostname")};
    }
  }
  if (const auto found = event.find("remoteHostname"); found != event.end()) {
    flow.endpoints.remoteHostname = textField(*found, "remoteHostname");
  }
  return flow;
}
// The checks run in a fixed order, which decides the reason when a line has several faults:
// syntax, the kind of event, at, then the event's own fields. Members that the event does not use
// are ignored.
TraceEvent parseEvent(std::string_view line, bool osAtLeast15) {
  json event;
  try {
    event = json::parse(line);
  } catch (const json::out_of_range&) {
    throw Refused{"a number is beyond the range of a double"};
  } catch (const json::exception&) {
    throw Refused{"not a JSON object"};
  }
  if (!event.is_object()) throw Refused{"not a JSON object"};
  static const char* const kEvents[] = {"process", "exit", "config", "flow", "data", "close"};
  const char* kind = nullptr;
  // A message about two events names them in the order of kEvents, not of the line. Once one kind
  // is settled, event[...] with that name finds a member below and does not insert a null.
  for (const char* name : kEvents) {
    if (!event.contains(name)) continue;
    if (kind) throw Refused{std::string("both \"") + kind + "\" and \"" + name + "\""};
    kind = name;
  }
  if (!kind) throw Refused{"unknown event"};
  TraceEvent out;
  if (const auto found = event.find("at"); found != event.end()) {
    if (!found->is_number()) throw Refused{"\"at\" must be seconds since 1970"};
    const double at = found->get<double>();
    if (!std::isfinite(at)) throw Refused{"\"at\" is out of range"};
    out.at = at;
  }
  const std::string_view name = kind;
  if (name == "flow") {
    // Braces evaluate from left to right, so a bad flow id is reported before a bad pid.
    out.what = NewFlow{integerField(event["flow"], "flow"), parseFlow(event, osAtLeast15)};
  } else if (name == "data") {
    FlowData data;
    data.id = integerField(event["data"], "data");
    const auto direction = textField(field(event, "direction"), "direction");
    if (direction != "inbound" && direction != "outbound") {
      throw Refused{"\"direction\" must be inbound or outbound"};
    }
    data.inbound = direction == "inbound";
    if (event.contains("offset")) data.offset = nonNegative(event["offset"], "offset");
    // Checked only: FlowData has no place for the count.
    if (event.contains("bytes")) nonNegative(event["bytes"], "bytes");
    out.what = data;
  } else if (name == "close") {
    out.what = FlowClosed{integerField(event["close"], "close")};
  } else if (name == "process") {
    const auto& process = event["process"];
    if (!process.is_object()) throw Refused{"\"process\" must be an object"};
    out.what = ProcessStarted{pidField(field(process, "pid"), "pid"),
                              textField(field(process, "path"), "path")};
  } else if (name == "exit") {
    out.what = ProcessExited{pidField(event["exit"], "exit")};
  } else {
    const auto& config = event["config"];
    ConfigurationChanged change;
    // A null skips the conversion, so the optional stays empty; any other value must be an object
    // before it is converted.
    if (!config.is_null()) {
      if (!config.is_object()) throw Refused{"\"config\" must be an object or null"};
      auto value = plistFromJson(config);
      if (!value) throw Refused{"\"config\": " + value.failure().what};
      auto* dictionary = std::get_if<PlistDictionary>(&value->value);
      if (!dictionary) throw Refused{"\"config\" must be a dictionary"};
      // value is local to this branch, so the dictionary can be moved out instead of copied.
      change.vendorConfiguration = std::move(*dictionary);
    }
    out.what = std::move(change);
  }
  return out;
}
}  // namespace

Expected<TraceEvent> parseTraceLineFully(std::string_view line, bool osAtLeast15) {
  try {
    return parseEvent(line, osAtLeast15);
  } catch (const Refused& refused) {
    return Failure{refused.reason, 0};
  } catch (const json::exception& error) {
    // Every field is checked before it is read; this is the net under that promise.
    return Failure{std::string("not readable: ") + error.what(), 0};
  } catch (const std::bad_alloc&) {
    return Failure{"too large to hold in memory", 0};
  }
}

}  // namespace tey
