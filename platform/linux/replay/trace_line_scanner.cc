/*
 * Reads the usual shapes of a trace line in one pass over its bytes, without building a JSON tree.
 * The scan files each value under its field in fixed arrays, and once the whole line has been
 * consumed the event is put together from them. An empty result is no verdict on the line: it says
 * only that this reader declines, and the full reader is to be asked. So anything doubtful must be
 * declined, and an event may be given only where the full reader would give the same one.
 */
#include "platform/linux/replay/trace_line_scanner.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "ownership/process_layer.h"

namespace tey {
namespace {

// Good for one line only, since read does not clear what an earlier line left in seen_. The texts
// it keeps are views into the line, copied into strings only when the event is built.
class FastLine {
 public:
  std::optional<TraceEvent> read(std::string_view line, bool osAtLeast15) {
    at_ = line.data();
    end_ = at_ + line.size();
    if (!object(1)) return std::nullopt;
    blanks();
    if (at_ != end_) return std::nullopt;
    return event(osAtLeast15);
  }

 private:
  // Each field is both an index into the arrays below and a bit in seen_, whose 32 bits bound
  // their number. kFieldCount doubles as the answer for an unknown name. The process object has
  // its own entry for pid, so that it does not collide with the pid of a flow.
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
  enum class Kind : std::uint8_t { none, integer, real, text, flag, object };

  void blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  // Skips blanks first, so callers need not; they stay skipped even when c is not found.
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
      // An escape would need decoding, and a byte from 0x80 up a UTF-8 check, so such texts are
      // declined. The cast makes those bytes compare as 128 and above even where char is signed.
      if (c < 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
      ++at_;
    }
    if (at_ == end_) return std::nullopt;
    // The length is taken up to the closing quote, then at_ steps past it.
    return std::string_view(start, static_cast<std::size_t>(at_++ - start));
  }
  // Fields at depth 1 (the event) or 2 (the process object).
  bool object(int depth) {
    if (!take('{')) return false;
    if (take('}')) return true;
    do {
      // A name must follow each comma, so {"exit": 7,} is declined here.
      const auto name = text();
      if (!name || !take(':')) return false;
      const Field field = depth == 1 ? topField(*name) : processField(*name);
      // A repeated name is declined because the full reader lets the last value stand. So is an
      // unknown one, which covers config and token.
      if (field == kFieldCount || (seen_ & (1u << field))) return false;
      seen_ |= 1u << field;
      if (!value(field, depth)) return false;
    } while (take(','));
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
  static Field processField(std::string_view name) {
    return name == "pid" ? kProcessPid : name == "path" ? kProcessPath : kFieldCount;
  }
  bool value(Field field, int depth) {
    blanks();
    if (at_ == end_) return false;
    if (*at_ == '{') {
      kind_[field] = Kind::object;
      // Only process may hold an object, which keeps the recursion to one further level.
      return field == kProcess && depth == 1 && object(2);
    }
    if (*at_ == '"') {
      const auto value = text();
      if (!value) return false;
      texts_[field] = *value;
      kind_[field] = Kind::text;
      return true;
    }
    // null and arrays match neither word and then fail in number, which wants a minus or a digit.
    for (const auto& [word, flag] : {std::pair{"true", true}, std::pair{"false", false}}) {
      const std::string_view w(word);
      if (static_cast<std::size_t>(end_ - at_) >= w.size() &&
          std::string_view(at_, w.size()) == w) {
        at_ += w.size();
        flags_[field] = flag;
        kind_[field] = Kind::flag;
        return true;
      }
    }
    return number(field);
  }
  // JSON's number grammar; an integer must fit 64 bits, anything else is a real.
  bool number(Field field) {
    const char* start = at_;
    const char* p = at_;
    if (p != end_ && *p == '-') ++p;
    if (p == end_ || *p < '0' || *p > '9') return false;
    // After a leading 0 the whole part ends, so 01 leaves a 1 that object accepts neither as a
    // comma nor as a brace.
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
    at_ = p;
    if (!real) {
      std::int64_t n = 0;
      // 9223372036854775808 overflows here and the line is declined, so that the full reader can
      // word the refusal.
      const auto [next, error] = std::from_chars(start, p, n);
      if (error != std::errc() || next != p) return false;
      integers_[field] = n;
      kind_[field] = Kind::integer;
      return true;
    }
    double d = 0;
    const auto [next, error] = std::from_chars(start, p, d);
    if (error != std::errc() || next != p || !std::isfinite(d)) return false;
    reals_[field] = d;
    kind_[field] = Kind::real;
    return true;
  }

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
    // Each has is a bool, so the sum counts the events named; none or several are left to the full
    // reader.
    if (has(kFlow) + has(kData) + has(kClose) + has(kProcess) + has(kExit) != 1) {
      return std::nullopt;
    }
    TraceEvent out;
    if (has(kAt)) {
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
      // The count goes nowhere in the event, but a bad one must still reach the full reader to be
      // refused.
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
      out.what = ProcessExited{*pid};
    } else {
      const auto pid = pidOf(kProcessPid);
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
  // Bit f is set once the name of field f has been met; kind_[f] then tells which of the arrays
  // below holds its value.
  std::uint32_t seen_ = 0;
  Kind kind_[kFieldCount] = {};
  std::int64_t integers_[kFieldCount] = {};
  double reals_[kFieldCount] = {};
  bool flags_[kFieldCount] = {};
  std::string_view texts_[kFieldCount];
};

}  // namespace

std::optional<TraceEvent> scanCommonTraceLine(std::string_view line, bool osAtLeast15) {
  return FastLine().read(line, osAtLeast15);
}

}  // namespace tey
