#include "common/plist_reader.h"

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
  ASSERT_TRUE(a && e);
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
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(readPropertyListFile(path, 1 << 20)) << name;
  }
}

TEST(PlistReader, AcceptsByteOrderMarkAndLeadingBlanks) {
  EXPECT_TRUE(parsePropertyList("\xEF\xBB\xBF  \n" + xmlPlist("<dict/>")));
}

TEST(PlistReader, MalformedInputGivesNothing) {
  const std::string good = xmlPlist("<dict><key>a</key><integer>1</integer></dict>");
  const std::string goodBinary = binaryPlistFromXml(good);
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

TEST(PlistReader, BoundsNesting) {
  EXPECT_TRUE(parsePropertyList(nestedXml(kMaxPlistDepth)));
  EXPECT_TRUE(parsePropertyList(binaryPlistFromXml(nestedXml(kMaxPlistDepth))));
  EXPECT_FALSE(parsePropertyList(nestedXml(kMaxPlistDepth + 2)));
  EXPECT_FALSE(parsePropertyList(binaryPlistFromXml(nestedXml(kMaxPlistDepth + 2))));
  // Far too deep for any reader that recurses: refused before the library sees it.
  EXPECT_FALSE(parsePropertyList(nestedXml(200000)));
}

TEST(PlistReader, FileErrorsGiveNothingPromptly) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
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
  EXPECT_TRUE(readPropertyListFile(big.string(), 1 << 20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tey
