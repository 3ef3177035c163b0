/*
 * Renders a decision's step and explanation for the replay's answers, as JSON or as text.
 */
#include "host/verdict_output.h"

#include <cstdio>

namespace tey {

// A value that is not known is written as null, so every answer has the same keys in the same
// order.
nlohmann::ordered_json explanationJson(DecidedBy step, const Explanation& why) {
  using nlohmann::ordered_json;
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
  out["blockedUntil"] = orNull(why.blockedUntil);
  return out;
}

// Unlike the JSON form, leaves out what is not known: with only a pid of 42, the step's name in
// brackets is followed by " pid=42".
std::string explanationText(DecidedBy step, const Explanation& why) {
  std::string line = "[" + std::string(decidedByName(step)) + "]";
  const auto add = [&](const char* key, const auto& value) {
    if (value) line += std::string(" ") + key + "=" + *value;
  };
  add("host", why.host);
  if (why.pid) line += " pid=" + std::to_string(*why.pid);
  add("path", why.path);
  add("bundle", why.bundlePath);
  add("id", why.bundleIdentifier);
  if (why.blockedUntil) {
    char until[40];
    // Three decimals keep milliseconds: 10.5 gives " until=10.500".
    std::snprintf(until, sizeof(until), " until=%.3f", *why.blockedUntil);
    line += until;
  }
  return line;
}

}  // namespace tey
