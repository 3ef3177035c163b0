/*
 * Checks plistFromJson on its own, without a session: which property-list kind each JSON value
 * becomes, and that values without one are refused with a reason.
 */
#include "host/trace_replay.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

// "big" is the largest integer accepted, 2^63-1. "real" and "exp" must stay real numbers although
// both are whole, and "AAEC" decodes to the bytes 0, 1, 2.
TEST(PlistFromJson, MapsEveryKind) {
  const auto json = nlohmann::json::parse(R"({
    "text": "a", "int": -5, "big": 9223372036854775807, "real": 1.0, "exp": 1e3,
    "yes": true, "date": {"$date": 10.5}, "data": {"$data": "AAEC"}, "list": [1, "x"],
    "nested": {"k": 2}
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
  EXPECT_EQ(*d.find("date"), PlistValue(PlistDate{10.5}));
  EXPECT_EQ(*d.find("data"), PlistValue(PlistData{{0, 1, 2}}));
  EXPECT_EQ(*d.find("list"), PlistValue(PlistArray{std::int64_t{1}, "x"}));
}

// Each bad value sits inside an object, so the failure must also pass up through the dictionary.
TEST(PlistFromJson, RefusesWhatHasNoForm) {
  for (const char* text : {R"({"a": null})", R"({"a": 18446744073709551615})",
                           R"({"a": {"$data": "***"}})", R"({"a": {"$date": "today"}})"}) {
    std::string problem;
    EXPECT_FALSE(plistFromJson(nlohmann::json::parse(text), problem)) << text;
    EXPECT_FALSE(problem.empty());
  }
}

}  // namespace
}  // namespace tey
