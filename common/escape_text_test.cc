/*
 * Runs escaped() over a table of inputs, comparing the exact output and checking that no result
 * holds a line feed.
 */
#include "common/escape_text.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

TEST(EscapeText, NoValueCanEndOrForgeALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 7 keeps the zero byte and what follows it; built from the bare literal,
  // the string would stop at "nul".
  const Case cases[] = {
      {"com.example.Editor", "com.example.Editor"},
      {"", ""},
      {"Editor \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Editor \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\nb", "a\\nb"},
      {"a\r\n<3>x", "a\\r\\n<3>x"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"c1 \xC2\x85 next-line \xC2\x9B csi", "c1 \\xc2\\x85 next-line \\xc2\\x9b csi"},
      {"bad \xFF byte", "bad \\xff byte"},
      {"cut \xE2\x82", "cut \\xe2\\x82"},
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    // A failure is labelled with the expected text, which stays on one line where the input may
    // not.
    EXPECT_EQ(escaped(c.in), c.out) << c.out;
    EXPECT_EQ(escaped(c.in).find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tey
