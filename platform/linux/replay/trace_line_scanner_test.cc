/*
 * Runs a table of trace lines through parseTraceLine and parseTraceLineFully and expects equal
 * results, be it an event or an error with its reason. The table holds no expected answers of its
 * own: the full reader's result is the expectation, so a new case is just one more string. Each
 * line is read under both values of the OS flag.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/replay/trace_event.h"

namespace tey {
namespace {

// Common lines take a reader without a JSON tree; whatever the line, its answer is the full
// reader's, event for event and reason for reason.
TEST(TraceLine, TheShortcutAnswersAsTheFullReader) {
  const std::string lines[] = {
      R"({"flow": 3, "pid": 501, "host": "93.184.216.34"})",
      R"({"flow": 3, "pid": 501, "host": "93.184.216.34", "at": 12.5, "socket": false})",
      R"({"at": 1800000000, "flow": -3, "pid": -7})",
      R"({"flow": 3, "pid": 501, "host": "a", "host": "b"})",
      R"({"flow": 3, "pid": 501, "pid": 502})",
      R"({"flow": 3, "pid": 2147483648})",
      R"({"flow": 3, "pid": 501, "note": "kept out"})",
      R"({"flow": 3, "pid": 501, "host": "\u00e9\ud83d\ude00"})",
      R"({"flow": 3, "pid": 501, "at": 1e308})",
      R"({"flow": 3, "pid": 501, "at": -0.0})",
      R"({"flow": 9223372036854775807, "pid": 1})",
      R"({"flow": 9223372036854775808, "pid": 1})",
      R"({"flow": 3, "pid": 1, "socket": null})",
      R"({"data": 3, "direction": "inbound", "offset": 0, "bytes": 131072})",
      R"({"data": 3, "direction": "inbound", "pid": "ignored"})",
      R"({"data": 3, "direction": "Inbound"})",
      R"({"data": 3, "direction": "inbound", "offset": 1.0})",
      R"({"close": 3})",
      R"({"close": 3, "flow": 4, "pid": 1})",
      R"({"exit": 7})",
      R"({"exit": -2147483649})",
      R"({"process": {"pid": 5, "path": "/x", "extra": 1}})",
      R"({"process": {"pid": 5, "path": "/x"}, "process": {"pid": 6, "path": "/y"}})",
      R"({"process": {"path": "/x", "pid": 5}, "at": 3})",
      R"({"process": {"pid": 5, "path": "/x"}, "exit": 5})",
      R"({"process": 9})",
      R"({"config": {"blocked": {"a": 1}}})",
      R"({"flow": 3, "pid": 501} trailing)",
      R"({"flow": 3, "pid": 501}{"close": 3})",
      R"(  {"close": 3}  )",
      "{\"close\": 3}\r",
      R"(7)",
      R"("close")",
      R"({})",
      R"({"flow": 01, "pid": 1})",
      R"({"flow": 1., "pid": 1})",
      R"({"flow": -, "pid": 1})",
      R"({"flow": 1, "pid": 1, "at": 1E2})",
      R"({"flow": 1, "pid": 1, "at": 2.5e-3, "host": "h\"ost"})",
      R"({"flow": 1, "pid": 1, "host": "café"})",
      "{\"flow\": 1, \"pid\": 1, \"host\": \"caf\xc3\xa9\"}",
      R"({"flow": 1, "pid": 1, "host": ["a"]})",
      R"({"flow": true, "pid": 1})",
      R"({"close": 1, "socket": true})",
      R"({"data": 1, "direction": "outbound", "process": {"pid": 1, "path": "/x"}})",
      R"({"flow": 1, "pid": 1,})",
      R"({"flow" 1, "pid": 1})",
      R"({"flow": 1 "pid": 1})",
      R"({"process": {}})",
      R"({"process": {"pid": 1, "pid": 2, "path": "/x"}})",
      "\t{\"exit\":\n7}\t",
  };
  for (const auto& line : lines) {
    for (const bool at15 : {true, false}) {
      // EXPECT_EQ does not stop the loop, so one run reports all the lines that differ, each by
      // its text.
      EXPECT_EQ(parseTraceLine(line, at15), parseTraceLineFully(line, at15)) << line;
    }
  }
}

}  // namespace
}  // namespace tey
