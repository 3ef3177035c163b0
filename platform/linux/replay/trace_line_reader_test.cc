/*
 * Holds trace lines against the answers expected of parseTraceLine: a table of bad lines with
 * their exact reasons, then good lines whose events are taken apart. The reasons come from the
 * full reader, since the scanner can only give an event or decline, so the table also shows that a
 * declined line is passed on.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/replay/trace_event.h"

namespace tey {
namespace {

// An empty answer means that the line parsed, so no case may expect an empty reason.
std::string reasonFor(std::string_view line) {
  const auto parsed = parseTraceLine(line, true);
  return parsed ? "" : parsed.failure().what;
}

TEST(TraceLine, AnyBytesGiveAnEventOrAReason) {
  std::string deepJson;
  // The brackets are never closed, so the text is not JSON; its length tests that a deeply nested
  // start does not bring the parser down.
  for (int i = 0; i < 100000; ++i) deepJson += "[";
  struct Case {
    std::string line;
    std::string reason;
  };
  // Several cases turn on which check comes first. 18446744073709551615 is an integer to the
  // parser and fails on range, while 1.5 fails on its kind. An endpoint without a kind is taken
  // for a host endpoint, so an empty remoteEndpoint lacks its hostname. The config case with a
  // null carries the converter's own words after the field name.
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[1, 2]", "not a JSON object"},
      {R"({"at": 1e400, "exit": 1})", "a number is beyond the range of a double"},
      {R"({"config": {"blocked": {"a": 1e400}}})", "a number is beyond the range of a double"},
      {R"({"config": {"blocked": {"a": -1e400}}})", "a number is beyond the range of a double"},
      {R"({"flow": 1, "pid": 1, "host": ")" + std::string("\xC3\x28") + "\"}", "not a JSON object"},
      {deepJson, "not a JSON object"},
      {std::string(R"({"exit": 1, "x": "a)") + std::string(1, '\0') + "b\"}", "not a JSON object"},
      {R"({"hello": 1})", "unknown event"},
      {R"({"exit": 1, "close": 2})", R"(both "exit" and "close")"},
      {R"({"flow": 1})", R"(missing field "pid")"},
      {R"({"flow": "x", "pid": 1})", R"("flow" must be an integer)"},
      {R"({"flow": 18446744073709551615, "pid": 1})", R"("flow" is out of range)"},
      {R"({"flow": 1, "pid": 4294967296})", R"("pid" is out of range)"},
      {R"({"flow": 1, "pid": 1.5})", R"("pid" must be an integer)"},
      {R"({"flow": 1, "pid": 1, "host": 5})", R"("host" must be text)"},
      {R"({"flow": 1, "pid": 1, "socket": 1})", R"("socket" must be true or false)"},
      {R"({"flow": 1, "token": "xyz"})", R"("token" must be hex bytes)"},
      {R"({"flow": 1, "pid": 1, "remoteFlowEndpoint": {"kind": 5}})", R"("kind" must be text)"},
      {R"({"flow": 1, "pid": 1, "remoteFlowEndpoint": {"host": "a", "port": 70000}})",
       R"("port" must be 0 to 65535)"},
      {R"({"flow": 1, "pid": 1, "remoteEndpoint": {"kind": []}})", R"("kind" must be text)"},
      {R"({"flow": 1, "pid": 1, "remoteEndpoint": {}})", R"(missing field "hostname")"},
      {R"({"flow": 1, "pid": 1, "remoteHostname": null})", R"("remoteHostname" must be text)"},
      {R"({"data": 7, "direction": "sideways"})", R"("direction" must be inbound or outbound)"},
      {R"({"data": 7, "direction": 1})", R"("direction" must be text)"},
      {R"({"data": 7, "direction": "inbound", "offset": -1})", R"("offset" must not be negative)"},
      {R"({"data": 7, "direction": "inbound", "bytes": "9"})", R"("bytes" must be an integer)"},
      {R"({"process": 9})", R"("process" must be an object)"},
      {R"({"process": {"pid": 9}})", R"(missing field "path")"},
      {R"({"process": {"pid": 9, "path": ["x"]}})", R"("path" must be text)"},
      {R"({"config": [1]})", R"("config" must be an object or null)"},
      {R"({"config": {"a": null}})", R"("config": null has no property-list form)"},
      {R"({"at": "noon", "exit": 1})", R"("at" must be seconds since 1970)"},
  };
  for (const auto& c : cases) {
    // Only the first 200 characters are printed, as one line is far longer.
    EXPECT_EQ(reasonFor(c.line), c.reason) << c.line.substr(0, 200);
  }
}

TEST(TraceLine, ParsesEachEvent) {
  const auto event = [](std::string_view line) {
    auto parsed = parseTraceLine(line, true);
    EXPECT_TRUE(parsed.ok()) << line;
    return std::move(parsed).value();
  };
  const auto flow = event(R"({"flow": 3, "pid": 501, "host": "93.184.216.34", "at": 12.5})");
  EXPECT_EQ(flow.at, 12.5);
  ASSERT_TRUE(std::holds_alternative<NewFlow>(flow.what));
  EXPECT_EQ(std::get<NewFlow>(flow.what).id, 3);
  const auto data = event(R"({"data": 3, "direction": "outbound", "offset": 131072})");
  EXPECT_EQ(std::get<FlowData>(data.what).offset, 131072u);
  EXPECT_FALSE(std::get<FlowData>(data.what).inbound);
  EXPECT_EQ(std::get<ProcessStarted>(event(R"({"process": {"pid": 5, "path": "/x"}})").what).path,
            "/x");
  // The event must be there with its optional empty; std::get would throw if null had given
  // another kind of event.
  EXPECT_FALSE(std::get<ConfigurationChanged>(event(R"({"config": null})").what)
                   .vendorConfiguration.has_value());
  // A path of 1 << 20, that is 1048576, letters must arrive whole.
  const std::string huge(1 << 20, 'h');
  EXPECT_EQ(
      std::get<ProcessStarted>(event(R"({"process": {"pid": 5, "path": ")" + huge + "\"}}").what)
          .path.size(),
      huge.size());
}

}  // namespace
}  // namespace tey
