/*
 * Turns one line of trace text into a TraceEvent or the reason it is refused. parseTraceLine first
 * lets FastLine scan the bytes into one slot per field and build the event from those slots. When
 * that gives nothing, parseTraceLineFully has parseEvent build a JSON tree and check it field by
 * field, with the helpers throwing Refused at the first wrong value. A configuration goes on
 * through plistFromJson. Both readers must give the same event for a line, so a changed rule for a
 * field that FastLine knows has to change in both.
 */
#include "platform/linux/replay/trace_event.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/plist_reader.h"
#include "ownership/process_layer.h"

namespace tey {

using nlohmann::json;

namespace {

// Carries a reason out of the nested field readers in one jump; parseTraceLineFully catches it and
// makes it the TraceLineError. It has no base class, so a handler for std::exception would miss
// it.
struct Refused {
  std::string reason;
};

// Two digits make one byte, the high one first: "1f" gives 1 * 16 + 15 = 31. An odd length or a
// character that is no hex digit gives nothing, while an empty text gives an empty vector.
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

// The result refers into object, so it must not outlive it.
const json& field(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) throw Refused{"missing field " + quoted(name)};
  return *found;
}

// A number written with a fraction or an exponent is refused even when it is whole, such as 1.0.
// The JSON library keeps non-negative integers as unsigned, so 9223372036854775808 passes the
// first check and has to be stopped before the conversion to a signed type would wrap it.
std::int64_t integerField(const json& value, const char* name) {
  if (!value.is_number_integer()) throw Refused{quoted(name) + " must be an integer"};
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX) {
    throw Refused{quoted(name) + " is out of range"};
  }
  return value.get<std::int64_t>();
}

std::int32_t pidField(const json& value, const char* name) {
  const auto pid = integerField(value, name);
  // Compared in 64 bits before narrowing: 4294967296 cut to 32 bits would pass as pid 0.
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

// Without a kind, or with a text other than "other", the endpoint is read as an ordinary host. A
// kind that is not text refuses the line.
bool isOtherKind(const json& endpoint) {
  const auto kind = endpoint.find("kind");
  if (kind == endpoint.end()) return false;
  return textField(*kind, "kind") == "other";
}

// Reads the fields of a flow apart from its ID. "host" is the short form and is read first, so an
// explicit "remoteFlowEndpoint" or "remoteEndpoint" further down replaces what it put in the same
// property.
FilterFlow parseFlow(const json& event, bool osAtLeast15) {
  FilterFlow flow;
  flow.endpoints.osAtLeast15 = osAtLeast15;
  if (const auto found = event.find("socket"); found != event.end()) {
    if (!found->is_boolean()) throw Refused{"\"socket\" must be true or false"};
    flow.isSocketFlow = found->get<bool>();
  }
  // The source comes from exactly one of "token" and "pid". A null token leaves
  // sourceAppAuditToken at its default and needs no pid; without a token the pid is required.
  if (const auto found = event.find("token"); found != event.end()) {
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
      const auto port = found->contains("port") ? integerField((*found)["port"], "port") : 0;
      // The range is checked on the 64-bit value, since 70000 narrowed to 16 bits would become
      // port 4464.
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

// Converts depth first and gives up at the first item without a form; problem is set where that
// happens and passed up unchanged. The value handed in has depth 0 and its items depth 1. The
// depth check comes before the value is looked at, so it also bounds the recursion.
std::optional<PlistValue> plistFromJsonAt(const json& value, int depth, std::string& problem) {
  if (depth > kMaxPlistDepth) {
    problem = "nested deeper than " + std::to_string(kMaxPlistDepth) + " levels";
    return std::nullopt;
  }
  switch (value.type()) {
    case json::value_t::object: {
      // "$date" and "$data" are wrappers only when they are the sole key. With a second key beside
      // it, {"$date": 1, "a": 2} is an ordinary dictionary that has a key named "$date".
      if (value.size() == 1 && value.contains("$date")) {
        const auto& seconds = value["$date"];
        if (!seconds.is_number()) {
          problem = "$date takes seconds since 1970";
          return std::nullopt;
        }
        return PlistValue(PlistDate{seconds.get<double>()});
      }
      if (value.size() == 1 && value.contains("$data")) {
        const auto& text = value["$data"];
        // A value that is not text ends in the same refusal as text that does not decode.
        auto bytes =
            text.is_string() ? decodeBase64(text.get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) {
          problem = "$data takes base64 text";
          return std::nullopt;
        }
        return PlistValue(PlistData{std::move(*bytes)});
      }
      PlistDictionary dictionary;
      dictionary.entries.reserve(value.size());
      for (const auto& [key, item] : value.items()) {
        auto converted = plistFromJsonAt(item, depth + 1, problem);
        if (!converted) return std::nullopt;
        dictionary.entries.emplace_back(key, std::move(*converted));
      }
      return PlistValue(std::move(dictionary));
    }
    case json::value_t::array: {
      PlistArray array;
      array.reserve(value.size());
      for (const auto& item : value) {
        auto converted = plistFromJsonAt(item, depth + 1, problem);
        if (!converted) return std::nullopt;
        array.push_back(std::move(*converted));
      }
      return PlistValue(std::move(array));
    }
    case json::value_t::string:
      return PlistValue(value.get<std::string>());
    case json::value_t::boolean:
      return PlistValue(value.get<bool>());
    case json::value_t::number_integer:
      return PlistValue(value.get<std::int64_t>());
    // Parsed non-negative integers arrive here, small ones included: 5 becomes a signed 5.
    // INT64_MAX still fits and stays an integer; one more and the value becomes a double.
    case json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return PlistValue(static_cast<double>(n));
      return PlistValue(static_cast<std::int64_t>(n));
    }
    case json::value_t::number_float:
      return PlistValue(value.get<double>());
    default:
      problem = "null has no property-list form";
      return std::nullopt;
  }
}

// The lines a trace is mostly made of (new flows, data, closes, processes, exits, with the
// fields that recorders write) read straight into the event by a scanner of their own, without
// a JSON tree. Anything else (a configuration, another field, a repeated key, an escape or a
// byte beyond ASCII in a text, a value of another type or size, any doubt) gives nothing, and
// the full reader below answers the line: its events and refusals stay the reference.
class FastLine {
 public:
  // Good for one line per object: seen_ is not reset, so fields of a second line would count as
  // repeats. The line's bytes must stay alive until event() has copied the texts out of them.
  std::optional<TraceEvent> read(std::string_view line, bool osAtLeast15) {
    at_ = line.data();
    end_ = at_ + line.size();
    if (!object(1)) return std::nullopt;
    blanks();
    // Bytes after the closing brace, such as a second object, leave the line to the full reader.
    if (at_ != end_) return std::nullopt;
    return event(osAtLeast15);
  }

 private:
  // A value is both the index of the field's slots and its bit in seen_. So kFieldCount must stay
  // last, and there can be at most 32 fields. The lookups also return kFieldCount for a name they
  // do not know, which must be tested before it is used as an index.
  enum Field {
    kAt,
    kFlow,
    kPid,
    kHost,
    kSocket,
    kData,
    kDirection,
    kOffset,
    kBytes,
    kClose,
    kExit,
    kProcess,
    kProcessPid,
    kProcessPath,
    kFieldCount
  };
  // The type of the value found for a field; none means that no value was read. event() has to
  // check it before it trusts a slot, because the scanner accepts any of these types for a field
  // other than an object.
  enum class Kind : std::uint8_t { none, integer, real, text, flag, object };

  void blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // Leading blanks are skipped even when the character does not match. That does no harm, because
  // the calls that may fail and be followed by another stand where blanks mean nothing.
  bool take(char c) {
    blanks();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  // A text of printable ASCII without escapes; its bytes.
  std::optional<std::string_view> text() {
    if (!take('"')) return std::nullopt;
    const char* start = at_;
    while (at_ != end_ && *at_ != '"') {
      const auto c = static_cast<unsigned char>(*at_);
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
      ++at_;
    }
    if (at_ == end_) return std::nullopt;
    // The length is taken from at_ before it steps over the closing quote: for "pid" it is 3, and
    // scanning goes on behind the quote.
    return std::string_view(start, static_cast<std::size_t>(at_++ - start));
  }
  // Fields at depth 1 (the event) or 2 (the process object).
  bool object(int depth) {
    if (!take('{')) return false;
    // An empty object is accepted without setting a bit; event() then finds no event kind, or no
    // pid in the process.
    if (take('}')) return true;
    do {
      const auto name = text();
      if (!name || !take(':')) return false;
      const Field field = depth == 1 ? topField(*name) : processField(*name);
      // With two "host" fields the second finds its bit set, and the line goes to the full reader,
      // whose library decides which one counts.
      if (field == kFieldCount || (seen_ & (1u << field))) return false;
      seen_ |= 1u << field;
      if (!value(field, depth)) return false;
    } while (take(','));
    // A comma has to be followed by another name, so a trailing one as in {"flow": 1,} already
    // fails in text().
    return take('}');
  }
  static Field topField(std::string_view name) {
    static constexpr std::pair<std::string_view, Field> kTable[] = {{"at", kAt},
                                                                    {"flow", kFlow},
                                                                    {"pid", kPid},
                                                                    {"host", kHost},
                                                                    {"socket", kSocket},
                                                                    {"data", kData},
                                                                    {"direction", kDirection},
                                                                    {"offset", kOffset},
                                                                    {"bytes", kBytes},
                                                                    {"close", kClose},
                                                                    {"exit", kExit},
                                                                    {"process", kProcess}};
    for (const auto& [text, field] : kTable) {
      if (name == text) return field;
    }
    return kFieldCount;
  }
  // The pid and path inside "process" have fields of their own, so a top-level "pid" on the same
  // line neither overwrites them nor counts as a repeat.
  static Field processField(std::string_view name) {
    return name == "pid" ? kProcessPid : name == "path" ? kProcessPath : kFieldCount;
  }
  bool value(Field field, int depth) {
    blanks();
    if (at_ == end_) return false;
    if (*at_ == '{') {
      kind_[field] = Kind::object;
      // Only "process" may hold an object, and no field inside it may, so the recursion ends at
      // depth 2 whatever the line contains.
      return field == kProcess && depth == 1 && object(2);
    }
    if (*at_ == '"') {
      const auto value = text();
      if (!value) return false;
      texts_[field] = *value;
      kind_[field] = Kind::text;
      return true;
    }
    for (const auto& [word, flag] : {std::pair{"true", true}, std::pair{"false", false}}) {
      const std::string_view w(word);
      // The remaining length is tested first, so that a line ending in "tr" is not read past its
      // end. What follows the word is not looked at here: in "truex" the x is neither a comma nor
      // a brace, and object() gives up on it.
      if (static_cast<std::size_t>(end_ - at_) >= w.size() &&
          std::string_view(at_, w.size()) == w) {
        at_ += w.size();
        flags_[field] = flag;
        kind_[field] = Kind::flag;
        return true;
      }
    }
    // null and arrays end up here too and fail on their first byte.
    return number(field);
  }
  // JSON's number grammar; an integer must fit 64 bits, anything else is a real.
  bool number(Field field) {
    const char* start = at_;
    const char* p = at_;
    if (p != end_ && *p == '-') ++p;
    if (p == end_ || *p < '0' || *p > '9') return false;
    // A leading zero stands alone. Of "01" only the 0 is taken, and object() then stops at the 1.
    if (*p == '0') {
      ++p;
    } else {
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
    }
    bool real = false;
    if (p != end_ && *p == '.') {
      real = true;
      if (++p == end_ || *p < '0' || *p > '9') return false;
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      real = true;
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      if (p == end_ || *p < '0' || *p > '9') return false;
      while (p != end_ && *p >= '0' && *p <= '9') ++p;
    }
    // at_ moves only once the whole number has matched the grammar; until then p runs ahead.
    at_ = p;
    if (!real) {
      std::int64_t n = 0;
      const auto [next, error] = std::from_chars(start, p, n);
      // 9223372036854775808 is one too large and fails here, so that the full reader can give the
      // reason.
      if (error != std::errc() || next != p) return false;
      integers_[field] = n;
      kind_[field] = Kind::integer;
      return true;
    }
    double d = 0;
    const auto [next, error] = std::from_chars(start, p, d);
    // A real that does not fit a double, such as 1e400, is handed over as well instead of being
    // rounded to infinity.
    if (error != std::errc() || next != p || !std::isfinite(d)) return false;
    reals_[field] = d;
    kind_[field] = Kind::real;
    return true;
  }

  // Builds the event from the slots. A known field that does not belong to the event kind is
  // ignored whatever its type, as parseEvent does: a "socket" beside "close" changes nothing.
  std::optional<TraceEvent> event(bool osAtLeast15) const {
    const auto has = [&](Field f) { return (seen_ & (1u << f)) != 0; };
    const auto integer = [&](Field f) -> std::optional<std::int64_t> {
      if (!has(f) || kind_[f] != Kind::integer) return std::nullopt;
      return integers_[f];
    };
    const auto pidOf = [&](Field f) -> std::optional<std::int32_t> {
      const auto n = integer(f);
      if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
      return static_cast<std::int32_t>(*n);
    };
    // The flags add up as 0 or 1, and exactly one event kind may be present. {"close": 3, "flow":
    // 4, "pid": 1} gives 2 and goes to the full reader, which names both kinds.
    if (has(kFlow) + has(kData) + has(kClose) + has(kProcess) + has(kExit) != 1) {
      return std::nullopt;
    }
    TraceEvent out;
    if (has(kAt)) {
      // Whole seconds were stored as an integer, so both number slots have to be considered:
      // 1800000000 becomes 1.8e9.
      if (kind_[kAt] == Kind::integer) {
        out.at = static_cast<double>(integers_[kAt]);
      } else if (kind_[kAt] == Kind::real) {
        out.at = reals_[kAt];
      } else {
        return std::nullopt;
      }
    }
    if (has(kFlow)) {
      const auto id = integer(kFlow);
      const auto pid = pidOf(kPid);
      if (!id || !pid) return std::nullopt;
      NewFlow flow{*id, {}};
      flow.flow.endpoints.osAtLeast15 = osAtLeast15;
      if (has(kSocket)) {
        if (kind_[kSocket] != Kind::flag) return std::nullopt;
        flow.flow.isSocketFlow = flags_[kSocket];
      }
      flow.flow.sourceAppAuditToken = auditTokenBytesForPid(*pid);
      if (has(kHost)) {
        if (kind_[kHost] != Kind::text) return std::nullopt;
        // Copied, because the event outlives the line that the view points into.
        std::string host(texts_[kHost]);
        if (osAtLeast15) {
          flow.flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{std::move(host), 0};
        } else {
          flow.flow.endpoints.remoteEndpoint = FlowEndpoints::HostEndpoint{std::move(host)};
        }
      }
      out.what = std::move(flow);
    } else if (has(kData)) {
      const auto id = integer(kData);
      if (!id || !has(kDirection) || kind_[kDirection] != Kind::text) return std::nullopt;
      const auto direction = texts_[kDirection];
      if (direction != "inbound" && direction != "outbound") return std::nullopt;
      FlowData data{*id, direction == "inbound", 0};
      if (has(kOffset)) {
        const auto offset = integer(kOffset);
        if (!offset || *offset < 0) return std::nullopt;
        data.offset = static_cast<std::uint64_t>(*offset);
      }
      // The count is checked but not kept, since FlowData has no member for it. A negative one
      // must still reach the full reader to be refused.
      if (has(kBytes)) {
        const auto bytes = integer(kBytes);
        if (!bytes || *bytes < 0) return std::nullopt;
      }
      out.what = data;
    } else if (has(kClose)) {
      const auto id = integer(kClose);
      if (!id) return std::nullopt;
      out.what = FlowClosed{*id};
    } else if (has(kExit)) {
      const auto pid = pidOf(kExit);
      if (!pid) return std::nullopt;
      // The pid comes from the value of "exit" itself, not from a "pid" field.
      out.what = ProcessExited{*pid};
    } else {
      const auto pid = pidOf(kProcessPid);
      // A process written as a plain number has set its bit in seen_ too; the kind tells it from
      // an object.
      if (kind_[kProcess] != Kind::object || !pid || !has(kProcessPath) ||
          kind_[kProcessPath] != Kind::text) {
        return std::nullopt;
      }
      out.what = ProcessStarted{*pid, std::string(texts_[kProcessPath])};
    }
    return out;
  }

  const char* at_ = nullptr;
  const char* end_ = nullptr;
  // One bit per Field already met, numbered by its value.
  std::uint32_t seen_ = 0;
  // Says which of the slot arrays below holds the field's value; the others keep their initial
  // value for it.
  Kind kind_[kFieldCount] = {};
  std::int64_t integers_[kFieldCount] = {};
  double reals_[kFieldCount] = {};
  bool flags_[kFieldCount] = {};
  // Views into the line given to read(), not copies.
  std::string_view texts_[kFieldCount];
};

// Checks in a fixed order: the JSON itself, the event kind, the time, then the fields of that
// kind. A line with several faults gets the reason of the first one. Fields without a meaning for
// the kind are ignored.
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
  for (const char* name : kEvents) {
    // Goes by the order of kEvents, not of the line, so {"close": 2, "exit": 1} is also reported
    // as both "exit" and "close".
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
  // From here on event[...] is used with names known to be present. On a JSON object that is not
  // const, it would insert a null for a missing one.
  const std::string_view name = kind;
  if (name == "flow") {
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
    // Called for its checks alone; the count has no place in FlowData.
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
    // A null leaves vendorConfiguration empty, which differs from {}, a configuration whose
    // dictionary has no entries.
    if (!config.is_null()) {
      if (!config.is_object()) throw Refused{"\"config\" must be an object or null"};
      std::string problem;
      auto value = plistFromJson(config, problem);
      if (!value) throw Refused{"\"config\": " + problem};
      auto* dictionary = std::get_if<PlistDictionary>(&value->value);
      // Still needed after the object check above: {"$date": 5} is an object in JSON but converts
      // to a date.
      if (!dictionary) throw Refused{"\"config\" must be a dictionary"};
      change.vendorConfiguration = std::move(*dictionary);
    }
    out.what = std::move(change);
  }
  return out;
}

}  // namespace

std::optional<PlistValue> plistFromJson(const json& value, std::string& problem) {
  return plistFromJsonAt(value, 0, problem);
}

std::variant<TraceEvent, TraceLineError> parseTraceLine(std::string_view line, bool osAtLeast15) {
  try {
    // The texts in the event are copies, so nothing in the result refers to the temporary FastLine
    // or to line.
    if (auto event = FastLine().read(line, osAtLeast15)) return std::move(*event);
  } catch (const std::bad_alloc&) {
    return TraceLineError{"too large to hold in memory"};
  }
  return parseTraceLineFully(line, osAtLeast15);
}

std::variant<TraceEvent, TraceLineError> parseTraceLineFully(std::string_view line,
                                                             bool osAtLeast15) {
  try {
    return parseEvent(line, osAtLeast15);
  } catch (const Refused& refused) {
    return TraceLineError{refused.reason};
  } catch (const json::exception& error) {
    // Every field is checked before it is read; this is the net under that promise.
    return TraceLineError{std::string("not readable: ") + error.what()};
  } catch (const std::bad_alloc&) {
    return TraceLineError{"too large to hold in memory"};
  }
}

}  // namespace tey
