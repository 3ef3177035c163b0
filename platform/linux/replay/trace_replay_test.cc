#include "platform/linux/replay/trace_replay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using ::testing::HasSubstr;

// The trace replayed in this process, its answers and refusals collected.
struct Replay {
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
  const std::string forged =
      "com.example.Evil&#10;2026-12-16 00:00:00.000Z com.pelmo.tey.filter [filter] "
      "&lt;Default&gt; Dropping flows of com.example.Bank (blocked)&#10;&lt;3&gt;alert";
  dir_.write("Applications/Evil.app/Contents/Info.plist", testing::infoPlist(forged));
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
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_EQ(line.rfind("20", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("<3>", 0), std::string::npos) << line;
    }
    EXPECT_EQ(count, 3) << out;  // the list's size, the drop, the verdict
    EXPECT_THAT(out, HasSubstr(json ? R"(Dropping flows of com.example.Evil\n2026)"
                                    : R"(Dropping flows of com.example.Evil\n2026)"));
  }
}

}  // namespace
}  // namespace tey
