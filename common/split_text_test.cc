/*
 * Checks splitting against a table of inputs, then a large input and an early stop.
 */
#include "common/split_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tey {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitText, DropsEmptyPiecesAndKeepsOrder) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", '/', {}},
      {"/", '/', {}},
      {"///", '/', {}},
      {"abc", '/', {"abc"}},
      {"/a/b/", '/', {"a", "b"}},
      {"a//b", '/', {"a", "b"}},
      {"fe80::1%en0", '%', {"fe80::1", "en0"}},
      {"%%x%%", '%', {"x"}},
      {"10..0.0.1.", '.', {"10", "0", "0", "1"}},
  };
  for (const auto& c : cases) {
    // The pieces point into c.text, which lives as long as the table.
    EXPECT_THAT(splitText(c.text, c.separator), ElementsAreArray(c.pieces)) << c.text;
  }
}

// Guards against a fixed-size result: 10000 separators give 10000 pieces, the empty tail being
// dropped.
TEST(SplitText, HasNoLimitOnPieces) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "x/";
  EXPECT_EQ(splitText(text, '/').size(), 10000u);
}

TEST(SplitText, VisitorStopsEarly) {
  int seen = 0;
  // Returns true for "a" and false for "b", so "c" is not visited.
  forEachPiece("a/b/c", '/', [&](std::string_view) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace tey
