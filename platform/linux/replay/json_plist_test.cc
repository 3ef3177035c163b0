/*
 * Checks the conversion of JSON to property-list values from both sides: one object whose members
 * must all convert, then objects that must each come back as a failure with a reason.
 */
#include "platform/linux/replay/json_plist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tey {
namespace {

TEST(PlistFromJson, MapsEveryKind) {
  const auto json = nlohmann::json::parse(R"({
    "text": "a", "int": -5, "big": 9223372036854775807, "real": 1.0, "exp": 1e3,
    "yes": true, "date": {"$date": 10.5}, "data": {"$data": "AAEC"}, "list": [1, "x"],
    "nested": {"k": 2}, "huge": 18446744073709551615, "vast": 100000000000000000000000
  })");
  const auto value = plistFromJson(json);
  ASSERT_TRUE(value) << value.failure().what;
  const auto& d = *value->as<PlistDictionary>();
  EXPECT_EQ(*d.find("text"), PlistValue("a"));
  EXPECT_EQ(*d.find("int"), PlistValue(std::int64_t{-5}));
  EXPECT_EQ(*d.find("big"), PlistValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(*d.find("real"), PlistValue(1.0));
  // An exponent alone makes the parser yield a floating-point number, so 1e3 is expected as a
  // real.
  EXPECT_EQ(*d.find("exp"), PlistValue(1000.0));
  EXPECT_EQ(*d.find("yes"), PlistValue(true));
  EXPECT_EQ(*d.find("date"), PlistValue(PlistDate{10.5}));
  // AAEC is base64 for the three bytes 0, 1 and 2.
  EXPECT_EQ(*d.find("data"), PlistValue(PlistData{{0, 1, 2}}));
  EXPECT_EQ(*d.find("list"), PlistValue(PlistArray{std::int64_t{1}, "x"}));
  // Integers beyond 64 bits are the nearest double, as an expiry is read anyway.
  EXPECT_EQ(*d.find("huge"), PlistValue(18446744073709551615.0));
  EXPECT_EQ(*d.find("vast"), PlistValue(1e23));
}

TEST(PlistFromJson, RefusesWhatHasNoForm) {
  std::string deep = R"({"a": )";
  // A hundred nested arrays still parse as JSON, so for this text the refusal must come from the
  // converter, not from the parser.
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}";
  for (const std::string& text : std::vector<std::string>{
           R"({"a": null})", R"({"a": {"$data": "***"}})", R"({"a": {"$date": "today"}})", deep}) {
    const auto value = plistFromJson(nlohmann::json::parse(text));
    ASSERT_FALSE(value) << text;
    EXPECT_FALSE(value.failure().what.empty());
  }
}

}  // namespace
}  // namespace tey
