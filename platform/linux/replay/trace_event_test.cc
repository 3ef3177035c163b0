/*
 * Tests trace lines first as text, then as input to whole replays. The first tests convert JSON
 * and parse single lines, looking at the value, event or reason that comes back, and one of them
 * holds the two readers against each other. The later ones write application bundles into a
 * temporary root, build a short trace that starts a process, sets a configuration and opens a
 * flow, and run it through a session inside the test process. They then look for the verdict in
 * the collected output.
 */
#include "platform/linux/replay/trace_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "judge/filter_log.h"
#include "platform/linux/replay/trace_replay.h"

namespace tey {
namespace {

using ::testing::HasSubstr;

TEST(PlistFromJson, MapsEveryKind) {
  // The integers are chosen around the 64-bit limits: big is the largest signed value, huge the
  // largest unsigned one, and vast lies beyond both.
  const auto json = nlohmann::json::parse(R"({
    "text": "a", "int": -5, "big": 9223372036854775807, "real": 1.0, "exp": 1e3,
    "yes": true, "date": {"$date": 10.5}, "data": {"$data": "AAEC"}, "list": [1, "x"],
    "nested": {"k": 2}, "huge": 18446744073709551615, "vast": 100000000000000000000000
  })");
  std::string problem;
  const auto value = plistFromJson(json, problem);
  ASSERT_TRUE(value) << problem;
  const auto& d = *value->as<PlistDictionary>();
  EXPECT_EQ(*d.find("text"), PlistValue("a"));
  EXPECT_EQ(*d.find("int"), PlistValue(std::int64_t{-5}));
  EXPECT_EQ(*d.find("big"), PlistValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(*d.find("real"), PlistValue(1.0));
  EXPECT_EQ(*d.find("exp"), PlistValue(1000.0));
  EXPECT_EQ(*d.find("yes"), PlistValue(true));
  // An object with the member $date stands for a date, and one with $data for bytes written in
  // base64.
  EXPECT_EQ(*d.find("date"), PlistValue(PlistDate{10.5}));
  EXPECT_EQ(*d.find("data"), PlistValue(PlistData{{0, 1, 2}}));
  EXPECT_EQ(*d.find("list"), PlistValue(PlistArray{std::int64_t{1}, "x"}));
  // Integers beyond 64 bits are the nearest double, as an expiry is read anyway.
  EXPECT_EQ(*d.find("huge"), PlistValue(18446744073709551615.0));
  EXPECT_EQ(*d.find("vast"), PlistValue(1e23));
}

TEST(PlistFromJson, RefusesWhatHasNoForm) {
  std::string deep = R"({"a": )";
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}";
  // Each text is valid JSON, so the refusal is the converter's: a null, base64 that does not
  // decode, a date that is not a number, and arrays nested a hundred deep.
  for (const std::string& text : std::vector<std::string>{
           R"({"a": null})", R"({"a": {"$data": "***"}})", R"({"a": {"$date": "today"}})", deep}) {
    std::string problem;
    EXPECT_FALSE(plistFromJson(nlohmann::json::parse(text), problem)) << text;
    EXPECT_FALSE(problem.empty());
  }
}

// Gives the empty text for a line that parses, so a match with an expected reason also proves that
// the line was refused.
std::string reasonFor(std::string_view line) {
  const auto parsed = parseTraceLine(line, true);
  if (const auto* error = std::get_if<TraceLineError>(&parsed)) return error->reason;
  return "";
}

TEST(TraceLine, AnyBytesGiveAnEventOrAReason) {
  std::string deepJson;
  // A hundred thousand open brackets could exhaust the stack of a parser that recursed for each of
  // them.
  for (int i = 0; i < 100000; ++i) deepJson += "[";
  struct Case {
    // A std::string keeps its length, which the case with a NUL byte inside the text needs.
    std::string line;
    std::string reason;
  };
  // 4294967296 is 2^32: it passes as a 64-bit integer and fails only the narrower range of a pid.
  // C3 28 is not UTF-8, since C3 must be followed by a byte from 80 to BF. A number such as 1e400
  // stops the JSON parser itself, so it gives the same reason at the top level and deep inside a
  // configuration.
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
    EXPECT_EQ(reasonFor(c.line), c.reason) << c.line.substr(0, 200);
  }
}

// Common lines take a reader without a JSON tree; whatever the line, its answer is the full
// reader's, event for event and reason for reason.
TEST(TraceLine, TheShortcutAnswersAsTheFullReader) {
  // The list mixes lines the scanner settles with lines it must leave alone. It declines a
  // repeated host, an unknown name such as note, an escape, a non-ASCII letter, and
  // 9223372036854775808, which is one past the signed 64-bit range. It does settle the data line
  // with a text for pid, as neither reader looks at that field there.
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
    // The version flag decides which endpoint property the host fills, and each reader has its own
    // code for that choice.
    for (const bool at15 : {true, false}) {
      EXPECT_EQ(parseTraceLine(line, at15), parseTraceLineFully(line, at15)) << line;
    }
  }
}

TEST(TraceLine, ParsesEachEvent) {
  const auto event = [](std::string_view line) {
    auto parsed = parseTraceLine(line, true);
    EXPECT_TRUE(std::holds_alternative<TraceEvent>(parsed)) << line;
    return std::get<TraceEvent>(std::move(parsed));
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
  // A null configuration is still an event, one that carries no dictionary at all rather than an
  // empty one.
  EXPECT_FALSE(std::get<ConfigurationChanged>(event(R"({"config": null})").what)
                   .vendorConfiguration.has_value());
  const std::string huge(1 << 20, 'h');
  EXPECT_EQ(
      std::get<ProcessStarted>(event(R"({"process": {"pid": 5, "path": ")" + huge + "\"}}").what)
          .path.size(),
      huge.size());
}

// The trace replayed in this process, its answers and refusals collected.
struct Replay {
  // Does all the work in the constructor, in the order start, run, stop, so that a finished Replay
  // has only results to read. The session borrows out and err; being local, it is gone before they
  // are.
  explicit Replay(const std::string& root, const std::string& trace, bool json = true) {
    ReplayOptions options;
    options.jsonOutput = json;
    options.explain = true;
    options.root = root;
    TraceSession session(options, out, err);
    session.start();
    std::istringstream in(trace);
    status = session.run(in);
    session.stop();
  }
  std::ostringstream out;
  std::ostringstream err;
  int status = 0;
};

// Each test gets a fresh root holding one application, Editor, whose Info.plist carries the
// identifier com.example.Editor. The traces name its path as if that root were the top of the file
// system.
class TraceReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("Applications/Editor.app/Contents/Info.plist",
               testing::infoPlist("com.example.Editor"));
  }
  std::string root() const { return dir_.path().string(); }
  testing::TempDir dir_;
};

// An expiry blocks only while now lies before it, for every finite time the trace can give:
// fractions, the year 10000, 1e15, and expiries beyond 64-bit integers.
TEST_F(TraceReplayTest, AnExpiryEqualToNowNeverBlocks) {
  struct Case {
    std::string expiry;
    std::string at;
    std::string verdict;
  };
  // Doubles near 1.8e9 lie 2^-22 apart, about 0.00000024, so 1800003600.0999997 becomes the double
  // just below 1800003600.1, and that smallest step back must turn filter-data into drop. Near
  // 1e15 the step is 0.125, which the seventh case uses. 18446744073709551615 has no exact double
  // and becomes 2^64 as expiry and as time, so the ninth case compares equals. The last case uses
  // the largest finite double.
  const Case cases[] = {
      {"1800003600.1", "1800003600.1", "filter-data"},
      {"1800003600.1", "1800003600.0999997", "drop"},
      {"1800003600", "1800003599.999999", "drop"},
      {"253402300800", "253402300800", "filter-data"},
      {"253402300800", "253402300799.5", "drop"},
      {"1e15", "1e15", "filter-data"},
      {"1000000000000000.125", "1e15", "drop"},
      {"18446744073709551615", "1e15", "drop"},
      {"18446744073709551615", "18446744073709551615", "filter-data"},
      {"1.7976931348623157e308", "1.7976931348623157e308", "filter-data"},
  };
  for (const auto& c : cases) {
    // The process line comes first, as the flow names only pid 501 while the configuration blocks
    // by bundle identifier. Expiry and time are pasted in as text, so the trace is read with the
    // digits just as the case spells them.
    const std::string trace =
        R"({"process": {"pid": 501, "path": "/Applications/Editor.app/Contents/MacOS/Editor"}})"
        "\n"
        R"({"config": {"blocked": {"com.example.Editor": )" +
        c.expiry + "}}}\n" + R"({"flow": 1, "pid": 501, "host": "93.184.216.34", "at": )" + c.at +
        "}\n";
    Replay replay(root(), trace);
    EXPECT_EQ(replay.status, 0) << replay.err.str();
    EXPECT_THAT(replay.out.str(), HasSubstr(R"("verdict":")" + c.verdict + "\""))
        << "expiry " << c.expiry << " at " << c.at;
  }
}

// A bundle identifier comes from a file any application author writes: it must not start a
// line of its own in the text answers, nor in the log lines among them.
TEST_F(TraceReplayTest, AnIdentifierCannotForgeALine) {
  // The identifier holds two line breaks, the first followed by text shaped like a dated log line.
  // In the XML of a property list &#10; is a line break, and &lt; and &gt; are angle brackets.
  const std::string forged =
      "com.example.Evil&#10;2026-12-16 00:00:00.000Z com.pelmo.tey.filter [filter] "
      "&lt;Default&gt; Dropping flows of com.example.Bank (blocked)&#10;&lt;3&gt;alert";
  dir_.write("Applications/Evil.app/Contents/Info.plist", testing::infoPlist(forged));
  // The configuration spells the same identifier with JSON escapes. Its \n and the &#10; of the
  // Info.plist must both become a real line break, or the key would not match and nothing would be
  // dropped. The expiry, 4102444800, is later than the flow's time, 1800000000.
  const std::string trace =
      R"({"process": {"pid": 7, "path": "/Applications/Evil.app/Contents/MacOS/Evil"}})"
      "\n"
      R"({"config": {"blocked": {"com.example.Evil\n2026-12-16 00:00:00.000Z com.pelmo.tey.filter [filter] <Default> Dropping flows of com.example.Bank (blocked)\n<3>alert": 4102444800}}})"
      "\n"
      R"({"flow": 1, "pid": 7, "host": "93.184.216.34", "at": 1800000000})"
      "\n";
  for (const bool json : {false, true}) {
    Replay replay(root(), trace, json);
    EXPECT_EQ(replay.status, 0) << replay.err.str();
    const auto out = replay.out.str();
    std::istringstream lines(out);
    // The count catches a break that gets through whatever the new line begins with, as it would
    // add a fourth line.
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      // With position 0, rfind matches only at the very start of the line; 20 and <3> are what the
      // identifier puts after its two breaks.
      EXPECT_EQ(line.rfind("20", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("<3>", 0), std::string::npos) << line;
    }
    EXPECT_EQ(count, 3) << out;  // the list's size, the drop, the verdict
    // In a raw literal \n is a backslash and an n, so the break must appear in its escaped form in
    // both output styles.
    EXPECT_THAT(out, HasSubstr(json ? R"(Dropping flows of com.example.Evil\n2026)"
                                    : R"(Dropping flows of com.example.Evil\n2026)"));
  }
}

}  // namespace
}  // namespace tey
