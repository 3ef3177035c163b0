/*
 * Checks that XML and binary property lists give the same tree, and that malformed, too deep or
 * oversized input gives nothing. Documents are written as XML text, and the binary ones come from
 * passing such text through binaryPlistFromXml, so one literal serves both readers. Tests that
 * look at the reason for a refusal call parsePropertyListWithReason; those on files write into a
 * TempDir and go through readRegularFile or readPropertyListFile. The last test parses good and
 * bad documents in turn on one thread, where state left over by one would show in the next.
 */
#include "common/plist_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using testing::binaryPlistFromXml;
using testing::TempDir;
using testing::xmlPlist;

const std::string kEveryType = xmlPlist(R"(<dict>
  <key>text</key><string>Editor é</string>
  <key>negative</key><integer>-5</integer>
  <key>smallest</key><integer>-9223372036854775808</integer>
  <key>largest</key><integer>9223372036854775807</integer>
  <key>real</key><real>1.5</real>
  <key>yes</key><true/>
  <key>no</key><false/>
  <key>date</key><date>2001-01-01T00:00:10Z</date>
  <key>data</key><data>AAEC</data>
  <key>list</key><array><integer>1</integer><string>two</string></array>
  <key>nested</key><dict><key>inner</key><real>-0.25</real></dict>
</dict>)");

PlistValue expectedEveryType() {
  PlistDictionary nested;
  nested.entries.emplace_back("inner", -0.25);
  PlistDictionary d;
  d.entries.emplace_back("text", "Editor \xC3\xA9");
  d.entries.emplace_back("negative", std::int64_t{-5});
  d.entries.emplace_back("smallest", std::numeric_limits<std::int64_t>::min());
  d.entries.emplace_back("largest", std::numeric_limits<std::int64_t>::max());
  d.entries.emplace_back("real", 1.5);
  d.entries.emplace_back("yes", true);
  d.entries.emplace_back("no", false);
  // Dates are held as seconds since 1970: 2001-01-01 is 978307200, and the document's date is 10
  // seconds later.
  d.entries.emplace_back("date", PlistDate{978307210.0});
  d.entries.emplace_back("data", PlistData{{0, 1, 2}});
  d.entries.emplace_back("list", PlistArray{std::int64_t{1}, "two"});
  d.entries.emplace_back("nested", std::move(nested));
  return d;
}

// Dictionary order is the library's own; compare entry by entry through find.
void expectSameDictionary(const PlistValue& actual, const PlistValue& expected) {
  const auto* a = actual.as<PlistDictionary>();
  const auto* e = expected.as<PlistDictionary>();
  // A failed ASSERT leaves only this call, not the test that made it; it still has to come before
  // the pointers are used.
  ASSERT_TRUE(a && e);
  // The expected keys are all different, so equal sizes and every expected key found together rule
  // out extra entries.
  ASSERT_EQ(a->size(), e->size());
  for (const auto& [key, value] : e->entries) {
    const auto& name = std::get<std::string>(key);
    const PlistValue* found = a->find(name);
    ASSERT_NE(found, nullptr) << name;
    if (value.as<PlistDictionary>()) {
      expectSameDictionary(*found, value);
    } else {
      EXPECT_EQ(*found, value) << name;
    }
  }
}

TEST(PlistReader, XmlAndBinaryFilesGiveTheSameTree) {
  TempDir dir;
  const auto xml = dir.write("every.plist", kEveryType);
  const auto bin = dir.write("every.bplist", binaryPlistFromXml(kEveryType));
  for (const auto& path : {xml, bin}) {
    auto value = readPropertyListFile(path, 1 << 20);
    ASSERT_TRUE(value) << path;
    expectSameDictionary(*value, expectedEveryType());
  }
}

// Found by fuzzing: a dictionary key with a zero character made the library abort.
TEST(PlistReader, HostileBinaryFixturesGiveNothing) {
  for (const char* name : {"binary-key-with-zero.bplist"}) {
    const auto path = std::string(TEY_TESTDATA) + "/" + name;
    // A missing file also gives nothing, so without this check the expectation below would pass
    // with no fixture there.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(readPropertyListFile(path, 1 << 20)) << name;
  }
}

TEST(PlistReader, AcceptsByteOrderMarkAndLeadingBlanks) {
  // The mark has to come before the blanks: xmlDocument drops the mark first, then the blanks, and
  // then looks for the XML opening.
  EXPECT_TRUE(parsePropertyList("\xEF\xBB\xBF  \n" + xmlPlist("<dict/>")));
}

TEST(PlistReader, MalformedInputGivesNothing) {
  const std::string good = xmlPlist("<dict><key>a</key><integer>1</integer></dict>");
  const std::string goodBinary = binaryPlistFromXml(good);
  // The JSON text begins with none of the accepted openings. Cutting 5 bytes off the binary file
  // shifts the 32-byte trailer, which is found by counting back from the end. The 48 bytes of the
  // 0xff case are enough for header and trailer, but the offset size then reads as 255, above the
  // 8 allowed.
  const std::string cases[] = {
      "",
      "garbage",
      "{\"blocked\": {}}",
      good.substr(0, good.size() / 2),
      goodBinary.substr(0, goodBinary.size() - 5),
      "bplist00" + std::string(40, '\xff'),
      xmlPlist("<dict><key>a</key><integer>1</integer>"),
  };
  for (const auto& bytes : cases) {
    EXPECT_FALSE(parsePropertyList(bytes)) << bytes;
  }
}

std::string nestedXml(int levels) {
  std::string body;
  for (int i = 0; i < levels; ++i) body += "<array>";
  for (int i = 0; i < levels; ++i) body += "</array>";
  return xmlPlist(body);
}

// The outermost array is at depth 0, so 64 arrays end at depth 63 and 66 arrays at depth 65, past
// the limit of 64. In the binary form the structure walk lets the 66 through, because the empty
// innermost array holds no references and is not counted; convert then refuses it at depth 65.
TEST(PlistReader, BoundsNesting) {
  EXPECT_TRUE(parsePropertyList(nestedXml(kMaxPlistDepth)));
  EXPECT_TRUE(parsePropertyList(binaryPlistFromXml(nestedXml(kMaxPlistDepth))));
  EXPECT_FALSE(parsePropertyList(nestedXml(kMaxPlistDepth + 2)));
  EXPECT_FALSE(parsePropertyList(binaryPlistFromXml(nestedXml(kMaxPlistDepth + 2))));
  // Far too deep for any reader that recurses.
  EXPECT_FALSE(parsePropertyList(nestedXml(200000)));
}

// Nesting is counted by the XML parser itself, so markup that only looks like a closed element
// to a scan of the text counts too. This 4.4 MB document once overflowed the stack.
TEST(PlistReader, BoundsNestingThatHidesInAttributesCommentsAndText) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const int deep = 300000;
  // In the first three, each level carries a "/>" inside an attribute, a comment or a key's text.
  // A scan that took it for the end of an element would never see the depth grow.
  const std::string cases[] = {
      xmlPlist(repeat("<array a=\"/>\">", deep) + repeat("</array>", deep)),
      xmlPlist(repeat("<array><!-- /> -->", deep) + repeat("</array>", deep)),
      xmlPlist(repeat("<dict><key>/></key>", deep) + "<true/>" + repeat("</dict>", deep)),
      // Unclosed: the parser stops at the limit, long before the end.
      xmlPlist(repeat("<array>", deep)),
  };
  for (const auto& document : cases) {
    const auto parsed = parsePropertyListWithReason(document);
    ASSERT_FALSE(parsed);
    // The leading colons matter: inside tey, plain testing means tey::testing. The reason follows
    // a general prefix, hence a substring match.
    EXPECT_THAT(parsed.failure().what, ::testing::HasSubstr("nested deeper than 64 levels"));
  }
}

TEST(PlistReader, RefusesWhatAPropertyListCannotHoldWithItsReason) {
  struct Case {
    std::string document;
    std::string reason;
  };
  // Fully expanded, the string would be ten times ten characters, only 100, so it is the
  // declaration that is refused and not the size.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><plist><string>&b;</string></plist>";
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold. A stray key is tried
  // inside <plist>, as the root element and in an array.
  const Case cases[] = {
      {laughs, "line 1: entity declarations are not read"},
      {xmlPlist("<dict><key>a</key></dict>"), "<key> without a value"},
      {xmlPlist("<dict><string>a</string></dict>"), "a value without a <key>"},
      {xmlPlist("<integer>12x</integer>"), "<integer> is not a 64-bit integer"},
      {xmlPlist("<integer>18446744073709551616</integer>"), "<integer> is not a 64-bit integer"},
      {xmlPlist("<real></real>"), "<real> is not a number"},
      {xmlPlist("<date>yesterday</date>"), "<date> is not YYYY-MM-DDTHH:MM:SSZ"},
      {xmlPlist("<data>***</data>"), "<data> is not base64"},
      {xmlPlist("<true>yes</true>"), "<true> holds text"},
      {xmlPlist("<string><b>x</b></string>"), "<b> inside <string>"},
      {xmlPlist("<set/>"), "<set> is not a property-list element"},
      {xmlPlist("<key>k</key>"), "<key> outside a dictionary"},
      {"<?xml version=\"1.0\"?><key>k</key>", "<key> outside a dictionary"},
      {xmlPlist("<array><key>k</key></array>"), "<key> outside a dictionary"},
      {xmlPlist("<true/><false/>"), "more than one value"},
      {xmlPlist("<array>loose</array>"), "text outside a value"},
      {xmlPlist(""), "the document holds no value"},
      {xmlPlist("<string>&bogus;</string>"), "unknown entity &bogus;"},
      {xmlPlist("<string>\xFF</string>"), "invalid token"},
  };
  for (const auto& c : cases) {
    const auto parsed = parsePropertyListWithReason(c.document);
    ASSERT_FALSE(parsed) << c.document;
    EXPECT_THAT(parsed.failure().what, ::testing::HasSubstr(c.reason)) << c.document;
  }
}

TEST(PlistReader, ReadsXmlValuesAsTheBinaryReaderDoes) {
  struct Case {
    std::string body;
    PlistValue expected;
  };
  // 18446744073709551611 is 2^64 - 5; its 64 bits read as signed give -5, as convert does for
  // binary integers. 1e400 is beyond a double and becomes infinity. Blanks around an integer or
  // within base64 are skipped, and a repeated key keeps both entries in document order.
  const Case cases[] = {
      {"<integer> 42 </integer>", std::int64_t{42}},
      {"<integer>0x1F</integer>", std::int64_t{31}},
      {"<integer>+7</integer>", std::int64_t{7}},
      {"<integer>18446744073709551611</integer>", std::int64_t{-5}},
      {"<real>1e400</real>", std::numeric_limits<double>::infinity()},
      {"<real>1800003600.25</real>", 1800003600.25},
      {"<date>1970-01-01T00:00:00Z</date>", PlistDate{0}},
      {"<date>2027-01-15T08:00:00.5Z</date>", PlistDate{1800000000.5}},
      {"<data>\n  AAEC\n  Aw==\n</data>", PlistData{{0, 1, 2, 3}}},
      {"<string>a &amp; b &lt;c&gt; &#x1F600;</string>", "a & b <c> \xF0\x9F\x98\x80"},
      {"<string><![CDATA[<dict>]]></string>", "<dict>"},
      {"<string/>", ""},
      {"<dict><key>k</key><integer>1</integer><key>k</key><integer>2</integer></dict>",
       PlistDictionary{{{"k", std::int64_t{1}}, {"k", std::int64_t{2}}}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parsePropertyListWithReason(xmlPlist(c.body));
    ASSERT_TRUE(parsed) << c.body << ": " << parsed.failure().what;
    EXPECT_EQ(*parsed, c.expected) << c.body;
  }
  // The XML declaration may be absent, since xmlDocument also accepts a document that opens with
  // <plist.
  EXPECT_TRUE(parsePropertyList("<plist version=\"1.0\"><!-- a note --><dict/></plist>"));
}

TEST(PlistReader, FileErrorsGiveNothingPromptly) {
  TempDir dir;
  // Nobody writes to this FIFO, so an open for reading without O_NONBLOCK would wait for a writer.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The open follows the link, and the check on the opened descriptor sees a device; reading it
  // would never reach an end.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  const auto big =
      dir.write("big.plist", xmlPlist("<string>" + std::string(4096, 'x') + "</string>"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readRegularFile((dir.path() / "absent").string(), 1024).error, FileReadError::missing);
  EXPECT_EQ(readRegularFile(fifo.string(), 1024).error, FileReadError::notRegular);
  EXPECT_EQ(readRegularFile((dir.path() / "zero").string(), 1024).error, FileReadError::notRegular);
  EXPECT_EQ(readRegularFile(dir.path().string(), 1024).error, FileReadError::notRegular);
  EXPECT_EQ(readRegularFile(big.string(), 1024).error, FileReadError::tooLarge);
  EXPECT_FALSE(readPropertyListFile(fifo.string(), 1024));
  // The same file is read under a larger bound, so the refusal above came from the bound alone.
  EXPECT_TRUE(readPropertyListFile(big.string(), 1 << 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tey

namespace tey {
namespace {

// Documents on one thread share one parser, reset between them: whatever stopped the last one
// (a refusal mid-way, an entity, a cut-off file), the next is read whole and alike.
TEST(PlistReader, EachDocumentOnAThreadStartsAfresh) {
  const auto good = xmlPlist("<dict><key>CFBundleIdentifier</key><string>a.b</string></dict>");
  const auto first = parsePropertyList(good);
  ASSERT_TRUE(first.has_value());
  const std::string spoilers[] = {
      xmlPlist("<dict><key>k</key><integer>x</integer></dict>"),
      "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",
      good.substr(0, good.size() / 2),
      std::string(70, '<'),
  };
  // Each spoiler runs right before the good document, so a key, an open container or an error left
  // behind would make the result differ from the first.
  for (const auto& spoiler : spoilers) {
    EXPECT_FALSE(parsePropertyList(spoiler).has_value());
    EXPECT_EQ(parsePropertyList(good), first);
  }
}

}  // namespace
}  // namespace tey
