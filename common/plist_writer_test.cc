/*
 * Writes a tree holding each kind of value, parses the XML again and expects an equal tree.
 */
#include "common/plist_writer.h"

#include <gtest/gtest.h>

#include "common/plist_reader.h"

namespace tey {
namespace {

TEST(PlistWriter, EveryKindReadsBackAsWritten) {
  PlistDictionary inner;
  // Needs more digits than printf's default six, so lost precision would show.
  inner.entries.emplace_back(std::string("com.example.Editor"), PlistValue(4102444800.5));
  // Puts markup characters in a key, which is escaped separately from string values.
  inner.entries.emplace_back(std::string("exe:/opt/a & b/<x>"), PlistValue(std::int64_t{-7}));
  PlistDictionary top;
  top.entries.emplace_back(std::string("blocked"), PlistValue(inner));
  top.entries.emplace_back(std::string("note"), PlistValue("kept <as> & written\n\ttoo"));
  top.entries.emplace_back(std::string("flags"),
                           PlistValue(PlistArray{PlistValue(true), PlistValue(false)}));
  // A whole number of seconds, since the written date has no fraction.
  top.entries.emplace_back(std::string("when"), PlistValue(PlistDate{1700000000}));
  top.entries.emplace_back(std::string("bytes"), PlistValue(PlistData{{0, 1, 2, 250, 255}}));
  // Two bytes make a single, padded base64 group.
  top.entries.emplace_back(std::string("two"), PlistValue(PlistData{{9, 8}}));
  top.entries.emplace_back(std::string("empty"), PlistValue(PlistDictionary{}));
  top.entries.emplace_back(std::string("tiny"), PlistValue(1e-300));
  // Text beyond ASCII must pass through byte for byte.
  top.entries.emplace_back(std::string("ü"), PlistValue(std::string("\xe2\x82\xac")));
  const PlistValue value(top);

  const auto read = parsePropertyList(xmlPropertyList(value));
  ASSERT_TRUE(read.has_value()) << xmlPropertyList(value);
  EXPECT_EQ(*read, value) << xmlPropertyList(value);
}

}  // namespace
}  // namespace tey
