/*
 * Turns each decision or log message into one output line, by one of three routes. JSON without
 * explanations is pieced together directly in a reused string, JSON with explanations goes through
 * an ordered JSON tree, and text is laid out in padded columns. The two JSON routes name the same
 * keys in the same order, so a field changed in one must be changed in the other. Lines are
 * written without flushing; that is left to the caller.
 */
#include "platform/linux/verdict_output.h"

#include <charconv>
#include <cstdio>

#include "common/escape_text.h"

namespace tey {

using nlohmann::ordered_json;

// The keys up to blockedUntil are present in every result, null when nothing was found, while
// blockedFor and ids appear only when they have a value. Keys keep the order in which they are set
// here.
nlohmann::ordered_json explanationJson(DecidedBy step, const Explanation& why) {
  // Both arms are spelled as ordered_json because a conditional expression needs one common type.
  const auto orNull = [](const auto& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
  };
  ordered_json out;
  out["decidedBy"] = decidedByName(step);
  out["host"] = orNull(why.host);
  out["pid"] = orNull(why.pid);
  out["path"] = orNull(why.path);
  out["bundlePath"] = orNull(why.bundlePath);
  out["bundleIdentifier"] = orNull(why.bundleIdentifier);
  out["blockedUntil"] =
      why.blockedUntil ? ordered_json(secondsSince1970(*why.blockedUntil)) : ordered_json(nullptr);
  if (why.blockedFor) out["blockedFor"] = *why.blockedFor;
  if (!why.ids.empty()) out["ids"] = appIdsJson(why.ids);
  return out;
}

nlohmann::ordered_json appIdsJson(const std::vector<AppId>& ids) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  ordered_json out = ordered_json::array();
  // The inner braces become an object, not a nested array, because each is a pair whose first
  // element is a string.
  for (const auto& app : ids) out.push_back({{"id", app.id}, {"source", idSourceText(app)}});
  return out;
}

// Unlike the JSON form, an absent value is left out along with its key. Outside strings go through
// appendEscaped; the step, the source names and the numbers are appended as they are.
std::string explanationText(DecidedBy step, const Explanation& why) {
  std::string line = "[";
  line += decidedByName(step);
  line += ']';
  const auto add = [&](const char* key, const std::optional<std::string>& value) {
    // Only an absent value is skipped; one that is present but empty still prints its key.
    if (!value) return;
    line += ' ';
    line += key;
    line += '=';
    appendEscaped(line, *value);
  };
  add("host", why.host);
  if (why.pid) {
    line += " pid=";
    line += std::to_string(*why.pid);
  }
  add("path", why.path);
  add("bundle", why.bundlePath);
  add("id", why.bundleIdentifier);
  for (std::size_t i = 0; i < why.ids.size(); ++i) {
    // The key is printed once, before the first entry, so two entries read as
    // ids=a(source),b(source).
    line += i == 0 ? " ids=" : ",";
    appendEscaped(line, why.ids[i].id);
    line += '(';
    line += idSourceText(why.ids[i]);
    line += ')';
  }
  if (why.blockedUntil) {
    char until[48];
    // A time such as 1700000000.5 prints as " until=1700000000.500", 21 characters, well within
    // the buffer.
    std::snprintf(until, sizeof(until), " until=%.3f", secondsSince1970(*why.blockedUntil));
    line += until;
  }
  if (why.blockedFor) {
    line += " for-uid=";
    line += std::to_string(*why.blockedFor);
  }
  return line;
}

// The line must come without its newline, which is added here; no flush follows, so that many
// answers can leave in one large write.
void AnswerWriter::emit(const std::string& line) {
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.put('\n');
}

namespace {

// The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
// code is not looked at. to_chars writes no terminator, hence the append by range.
void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

void AnswerWriter::emitPlain(std::size_t line, std::int64_t flow, const char* event,
                             std::initializer_list<PlainField> fields) {
  // Keys and texts here are the writer's own ASCII words: nothing to escape.
  line_.assign("{\"line\":");
  appendNumber(line_, line);
  line_ += ",\"flow\":";
  char digits[24];
  // Not done by appendNumber, which takes an unsigned value and would print a flow of -1 as
  // 18446744073709551615.
  line_.append(digits, std::to_chars(digits, digits + sizeof(digits), flow).ptr);
  line_ += ",\"event\":\"";
  line_ += event;
  line_ += '"';
  for (const auto& field : fields) {
    line_ += ",\"";
    line_ += field.key;
    line_ += "\":";
    // The order of these tests sets which member counts: text first, then a flag of 0 or 1, then
    // the number. With the flag left at -1, a number of 0 is still printed.
    if (field.text != nullptr) {
      line_ += '"';
      line_ += field.text;
      line_ += '"';
    } else if (field.flag >= 0) {
      line_ += field.flag ? "true" : "false";
    } else {
      appendNumber(line_, field.number);
    }
  }
  line_ += "}\n";
  out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

void AnswerWriter::newFlow(std::size_t line, std::int64_t flow,
                           const Decision<NewFlowVerdict>& decision, const Explanation& why) {
  const auto& verdict = decision.verdict;
  const bool watched = verdict.kind == NewFlowVerdict::Kind::filterData;
  // Any kind other than allow and drop falls through to filter-data.
  const char* name = verdict.kind == NewFlowVerdict::Kind::allow  ? "allow"
                     : verdict.kind == NewFlowVerdict::Kind::drop ? "drop"
                                                                  : "filter-data";
  if (json_ && !explain_) {
    if (!watched) return emitPlain(line, flow, "new-flow", {{"verdict", name}});
    return emitPlain(line, flow, "new-flow",
                     {{"verdict", name},
                      {"filterInbound", nullptr, 0, verdict.filterInbound},
                      {"peekInboundBytes", nullptr, verdict.peekInboundBytes},
                      {"filterOutbound", nullptr, 0, verdict.filterOutbound},
                      {"peekOutboundBytes", nullptr, verdict.peekOutboundBytes}});
  }
  if (json_) {
    ordered_json out;
    out["line"] = line;
    out["flow"] = flow;
    out["event"] = "new-flow";
    out["verdict"] = name;
    if (watched) {
      out["filterInbound"] = verdict.filterInbound;
      out["peekInboundBytes"] = verdict.peekInboundBytes;
      out["filterOutbound"] = verdict.filterOutbound;
      out["peekOutboundBytes"] = verdict.peekOutboundBytes;
    }
    if (explain_) out["why"] = explanationJson(decision.decidedBy, why);
    return emit(jsonLine(out));
  }
  // Stays empty for allow and drop, which textLine relies on when it decides on a separator.
  std::string detail;
  if (watched) {
    detail = "peek in " + std::to_string(verdict.peekInboundBytes) + " out " +
             std::to_string(verdict.peekOutboundBytes);
  }
  textLine(line, flow, "new-flow", name, detail, decision.decidedBy, why);
}

// A drop carries no byte counts, and every other kind is reported as pass-peek. In text the
// direction moves into the detail, which is therefore never empty for this event.
void AnswerWriter::data(std::size_t line, std::int64_t flow, bool inbound,
                        const Decision<DataVerdict>& decision, const Explanation& why) {
  const bool drop = decision.verdict.kind == DataVerdict::Kind::drop;
  const char* direction = inbound ? "inbound" : "outbound";
  if (json_ && !explain_) {
    if (drop) return emitPlain(line, flow, "data", {{"direction", direction}, {"verdict", "drop"}});
    return emitPlain(line, flow, "data",
                     {{"direction", direction},
                      {"verdict", "pass-peek"},
                      {"passBytes", nullptr, decision.verdict.passBytes},
                      {"peekBytes", nullptr, decision.verdict.peekBytes}});
  }
  if (json_) {
    ordered_json out;
    out["line"] = line;
    out["flow"] = flow;
    out["event"] = "data";
    out["direction"] = direction;
    out["verdict"] = drop ? "drop" : "pass-peek";
    if (!drop) {
      out["passBytes"] = decision.verdict.passBytes;
      out["peekBytes"] = decision.verdict.peekBytes;
    }
    if (explain_) out["why"] = explanationJson(decision.decidedBy, why);
    return emit(jsonLine(out));
  }
  std::string detail = direction;
  if (!drop) {
    detail += " pass " + std::to_string(decision.verdict.passBytes) + " peek " +
              std::to_string(decision.verdict.peekBytes);
  }
  textLine(line, flow, "data", drop ? "drop" : "pass-peek", detail, decision.decidedBy, why);
}

void AnswerWriter::log(std::size_t line, LogLevel level, std::string_view subsystem,
                       std::string_view category, std::string_view message) {
  const char* levelName = level == LogLevel::error     ? "error"
                          : level == LogLevel::warning ? "warning"
                                                       : "default";
  // Takes the tree even when explanations are off, because the message parts are outside text that
  // needs escaping, which emitPlain does not do.
  if (json_) {
    ordered_json out;
    out["line"] = line;
    out["log"] = levelName;
    out["subsystem"] = subsystem;
    out["category"] = category;
    out["message"] = message;
    return emit(jsonLine(out));
  }
  char head[64];
  // The widths are minimums, so a longer line number shifts the columns but is not cut: even 20
  // digits make a head of 38 characters.
  std::snprintf(head, sizeof(head), "line %-6zu log %-8s", line, levelName);
  std::string text = head;
  appendEscaped(text, subsystem);
  text += " [";
  appendEscaped(text, category);
  text += "] ";
  appendEscaped(text, message);
  emit(text);
}

void AnswerWriter::textLine(std::size_t line, std::int64_t flow, const char* event,
                            const char* verdict, const std::string& detail, DecidedBy step,
                            const Explanation& why) {
  char head[96];
  // Two 20-character numbers with the longest event and verdict names used in this class come to
  // 74 characters, within the buffer. The cast matches %lld, as the 64-bit type may be a plain
  // long.
  std::snprintf(head, sizeof(head), "line %-6zu flow %-6lld %-9s %-12s", line,
                static_cast<long long>(flow), event, verdict);
  std::string text = head + detail;
  if (explain_) {
    // Without a detail, the padding of the verdict column already sets the explanation apart.
    if (!detail.empty()) text += "  ";
    text += explanationText(step, why);
  }
  emit(text);
}

}  // namespace tey
