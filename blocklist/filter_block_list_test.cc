/*
 * Checks how a configuration becomes a block list, when two lists are equal, and how the
 * exemptions and the clock decide a block. The format tests go through real files in both
 * encodings where a file can express the case, and build dictionaries in memory for the rest. Most
 * expectations compare whole lists, while the tests of the shared empty list compare addresses.
 * The last test counts heap allocations during lookups in a large map.
 */
#include "blocklist/filter_block_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "common/plist_reader.h"
#include "common/testing/allocation_counter.h"
#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using testing::binaryPlistFromXml;
using testing::TempDir;
using testing::xmlPlist;

constexpr double kNow = 1'800'000'000.0;  // a present-day moment
WallTime at(double seconds) { return wallTimeFromSeconds(seconds); }

// Goes the whole way from a file to the list. A file that cannot be read, or whose root is not a
// dictionary, gives no configuration and so the empty list.
FilterBlockList listFromFile(const std::filesystem::path& path) {
  auto value = readPropertyListFile(path, 1 << 20);
  std::optional<PlistDictionary> vendor;
  if (value && value->as<PlistDictionary>()) vendor = *value->as<PlistDictionary>();
  return FilterBlockList::fromVendorConfiguration(vendor);
}

// Each vendor configuration is written as an XML and a binary file and read back from disk.
TEST(FilterBlockListFormat, ReadsVendorConfigurationFiles) {
  struct Case {
    const char* name;
    std::string body;  // the vendor configuration, inside <plist>
    ExpiryMap expected;
  };
  // A wrong kind at "blocked" reads as no blocks, while inside it a wrong kind costs only its own
  // entry. Ends of 0, -42 and -0.5 are kept although long past, because reading never compares
  // with a clock. IDs are kept exactly, spaces and capitals included.
  const Case cases[] = {
      {"no entries", "<dict/>", {}},
      {"no blocked key", "<dict><key>other</key><integer>1</integer></dict>", {}},
      {"key spelled otherwise",
       "<dict><key>Blocked</key><dict><key>a.b</key><integer>5</integer>"
       "</dict></dict>",
       {}},
      {"blocked is an array",
       "<dict><key>blocked</key><array><string>com.a</string></array></dict>",
       {}},
      {"blocked is text", "<dict><key>blocked</key><string>com.a</string></dict>", {}},
      {"blocked is a number", "<dict><key>blocked</key><integer>1</integer></dict>", {}},
      {"blocked is a date", "<dict><key>blocked</key><date>2030-01-01T00:00:00Z</date></dict>", {}},
      {"blocked is data", "<dict><key>blocked</key><data>AAE=</data></dict>", {}},
      {"text value skipped, number taken",
       "<dict><key>blocked</key><dict><key>com.text</key><string>1900000000</string>"
       "<key>com.number</key><integer>1900000000</integer></dict></dict>",
       {{"com.number", 1900000000.0}}},
      {"every non-number kind skipped",
       "<dict><key>blocked</key><dict><key>d</key><date>2030-01-01T00:00:00Z</date>"
       "<key>x</key><data>AAE=</data><key>a</key><array/><key>n</key><dict/>"
       "<key>ok</key><real>2.5</real></dict></dict>",
       {{"ok", 2.5}}},
      {"empty key skipped",
       "<dict><key>blocked</key><dict><key></key><integer>1900000000</integer>"
       "<key>com.a</key><integer>1900000000</integer></dict></dict>",
       {{"com.a", 1900000000.0}}},
      {"booleans are 1 and 0",
       "<dict><key>blocked</key><dict><key>t</key><true/>"
       "<key>f</key><false/></dict></dict>",
       {{"t", 1.0}, {"f", 0.0}}},
      {"zero, negative, fractional taken",
       "<dict><key>blocked</key><dict><key>z</key><integer>0</integer><key>n</key>"
       "<integer>-42</integer><key>r</key><real>-0.5</real></dict></dict>",
       {{"z", 0.0}, {"n", -42.0}, {"r", -0.5}}},
      {"other keys ignored",
       "<dict><key>note</key><string>hi</string><key>blocked</key><dict>"
       "<key>com.a</key><real>1.5</real></dict></dict>",
       {{"com.a", 1.5}}},
      {"identifiers kept exactly",
       "<dict><key>blocked</key><dict><key> Com.A </key>"
       "<integer>7</integer></dict></dict>",
       {{" Com.A ", 7.0}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string xml = xmlPlist(c.body);
    const auto xmlFile = dir.write("config.plist", xml);
    // The expected list is built straight from a map, so it shares nothing with the one read and
    // is compared by its entries.
    EXPECT_EQ(listFromFile(xmlFile), FilterBlockList(c.expected)) << c.name << " (XML)";
    const auto binFile = dir.write("config.bplist", binaryPlistFromXml(xml));
    EXPECT_EQ(listFromFile(binFile), FilterBlockList(c.expected)) << c.name << " (binary)";
  }
}

TEST(FilterBlockListFormat, UnusableConfigurationsGiveTheSharedEmptyList) {
  // Comparing the shared pointers asks for the very same map object, not just for one that is
  // equally empty.
  EXPECT_EQ(FilterBlockList::fromVendorConfiguration(std::nullopt).expiry(),
            FilterBlockList::empty().expiry());
  PlistDictionary nonTextKey;
  PlistDictionary blocked;
  blocked.entries.emplace_back("com.a", 1900000000.0);
  // One integer key makes allKeysAreText fail, so com.a goes with it and nothing is left to build
  // a list from.
  blocked.entries.emplace_back(std::int64_t{7}, 1900000000.0);
  nonTextKey.entries.emplace_back("blocked", std::move(blocked));
  EXPECT_EQ(FilterBlockList::fromVendorConfiguration(nonTextKey).expiry(),
            FilterBlockList::empty().expiry());
}

TEST(FilterBlockListFormat, NonFiniteValuesSkipped) {
  // Each bad entry is dropped alone, and ok at 3.0 remains. Unlike a key that is not text, a value
  // that is not finite does not cost the section.
  PlistDictionary blocked;
  blocked.entries.emplace_back("inf", std::numeric_limits<double>::infinity());
  blocked.entries.emplace_back("-inf", -std::numeric_limits<double>::infinity());
  blocked.entries.emplace_back("nan", std::nan(""));
  blocked.entries.emplace_back("ok", 3.0);
  PlistDictionary vendor;
  vendor.entries.emplace_back("blocked", std::move(blocked));
  EXPECT_EQ(FilterBlockList::fromVendorConfiguration(vendor), FilterBlockList({{"ok", 3.0}}));
}

TEST(FilterBlockListFormat, IntegerAndRealOfOneMomentAreEqual) {
  const auto read = [](PlistValue moment) {
    PlistDictionary blocked;
    blocked.entries.emplace_back("com.a", std::move(moment));
    PlistDictionary vendor;
    vendor.entries.emplace_back("blocked", std::move(blocked));
    return FilterBlockList::fromVendorConfiguration(vendor);
  };
  // The integer is converted to double on reading, and 1900000000 is far below 2^53, so the
  // conversion is exact and the ends compare equal. Half a second more is already another end.
  EXPECT_EQ(read(std::int64_t{1900000000}), read(1900000000.0));
  EXPECT_FALSE(read(std::int64_t{1900000000}) == read(1900000000.5));
}

// The administrator's policy on programs users could have written: on only when it says true.
TEST(FilterBlockListFormat, ThePolicyOnUsersProgramsIsReadBesideTheBlocks) {
  const auto read = [](std::optional<PlistValue> policy) {
    PlistDictionary vendor;
    // An empty "blocked" leaves the policy as the only thing that can differ between the lists
    // read here.
    vendor.entries.emplace_back("blocked", PlistDictionary{});
    if (policy) vendor.entries.emplace_back("blockUserWritablePrograms", std::move(*policy));
    return FilterBlockList::fromVendorConfiguration(vendor);
  };
  EXPECT_TRUE(read(PlistValue(true)).guardsUserPrograms());
  EXPECT_TRUE(read(PlistValue(std::int64_t{1})).guardsUserPrograms());
  EXPECT_FALSE(read(PlistValue(false)).guardsUserPrograms());
  // Text yields no number, so even "yes" leaves the policy off.
  EXPECT_FALSE(read(PlistValue("yes")).guardsUserPrograms());
  EXPECT_FALSE(read(std::nullopt).guardsUserPrograms());
  // Neither list has a block, so the difference comes from the flag, which the comparison checks
  // first.
  EXPECT_FALSE(read(PlistValue(true)) == read(std::nullopt)) << "a change of it is a change";
}

// "blockedForUsers": uid -> that user's own list, beside "blocked", which reads as before. What
// names no user is skipped and reported; the other users' blocks still count.
TEST(FilterBlockListFormat, EachUsersOwnBlocksAreReadBesideEveryonesBlocks) {
  struct Case {
    const char* name;
    std::string body;  // the vendor configuration, inside <plist>
    ExpiryMap everyone;
    UserExpiryMap users;
    std::vector<std::string> unusable;
  };
  const std::string blocked = "<key>blocked</key><dict><key>com.a</key><integer>9</integer></dict>";
  // The five bad keys cover the refusals of userOfKey: a character that is no digit in alice and
  // -1, the value 0, the value 2^32 - 1, and eleven digits where ten are allowed. They are
  // expected in the file's order, and user 1002 beside them still gets com.c. The uid 4000000000
  // is above 2^31 - 1, so it fits only because uids are unsigned.
  const Case cases[] = {
      {"a user's own beside everyone's",
       "<dict>" + blocked +
           "<key>blockedForUsers</key><dict><key>1000</key><dict><key>com.b</key>"
           "<integer>7</integer></dict></dict></dict>",
       {{"com.a", 9}},
       {{1000, {{"com.b", 7}}}},
       {}},
      {"users' blocks alone",
       "<dict><key>blockedForUsers</key><dict><key>1001</key><dict><key>com.b</key>"
       "<real>7.5</real></dict></dict></dict>",
       {},
       {{1001, {{"com.b", 7.5}}}},
       {}},
      {"a name in place of a uid, root, no uid, a uid too large",
       "<dict>" + blocked +
           "<key>blockedForUsers</key><dict><key>alice</key><dict><key>com.b</key>"
           "<integer>7</integer></dict><key>0</key><dict><key>com.b</key><integer>7</integer>"
           "</dict><key>4294967295</key><dict/><key>99999999999</key><dict/><key>-1</key><dict/>"
           "<key>1002</key><dict><key>com.c</key><integer>8</integer></dict></dict></dict>",
       {{"com.a", 9}},
       {{1002, {{"com.c", 8}}}},
       {"alice", "0", "4294967295", "99999999999", "-1"}},
      {"a user's entry that is not a dictionary",
       "<dict>" + blocked +
           "<key>blockedForUsers</key><dict><key>1000</key><string>com.b</string></dict></dict>",
       {{"com.a", 9}},
       {},
       {"1000"}},
      {"the section not a dictionary",
       "<dict>" + blocked + "<key>blockedForUsers</key><array/></dict>",
       {{"com.a", 9}},
       {},
       {}},
      {"a uid that no one has still counts (no lookup at read)",
       "<dict><key>blockedForUsers</key><dict><key>4000000000</key><dict><key>com.b</key>"
       "<integer>7</integer></dict></dict></dict>",
       {},
       {{4000000000u, {{"com.b", 7}}}},
       {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = listFromFile(dir.write("users.plist", xmlPlist(c.body)));
    EXPECT_EQ(*list.expiry(), c.everyone);
    EXPECT_EQ(list.users(), c.users);
    // Checked on its own, as comparing two lists would leave these keys out.
    EXPECT_EQ(list.unusableUsers(), c.unusable);
    EXPECT_EQ(
        list.size(), c.everyone.size() + [&] {
          std::size_t n = 0;
          for (const auto& [uid, own] : c.users) n += own.size();
          return n;
        }());
  }
  // A change of one user's blocks is a change of the list.
  const FilterBlockList a({}, false, {{1000, {{"com.b", 7}}}});
  // b changes the end and c the uid, while everyone's map is empty in all three, so only the
  // users' maps can tell them apart.
  const FilterBlockList b({}, false, {{1000, {{"com.b", 8}}}});
  const FilterBlockList c({}, false, {{1001, {{"com.b", 7}}}});
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_TRUE(a == FilterBlockList({}, false, {{1000, {{"com.b", 7}}}}));
  EXPECT_FALSE(a == FilterBlockList::empty());
}

TEST(FilterBlockListEquality, ComparesEntriesExactly) {
  const FilterBlockList a({{"com.a", 1.0}, {"com.b", 2.0}});
  EXPECT_EQ(a, FilterBlockList({{"com.b", 2.0}, {"com.a", 1.0}}));
  // The next double above 2.0 is enough to differ: ends are compared with no tolerance.
  EXPECT_FALSE(a == FilterBlockList({{"com.a", 1.0}, {"com.b", std::nextafter(2.0, 3.0)}}));
  // Equal sizes get past the first check; the lookup of com.b then fails.
  EXPECT_FALSE(a == FilterBlockList({{"com.a", 1.0}, {"com.c", 2.0}}));
  EXPECT_FALSE(a == FilterBlockList({{"com.a", 1.0}}));
  // A separate map with no entries equals the shared one by content, though the pointers differ.
  EXPECT_EQ(FilterBlockList(ExpiryMap{}), FilterBlockList::empty());
}

TEST(FilterBlockListEmpty, IsOneInstanceUnderConcurrentFirstUse) {
  // Sized before any thread starts, so the slots do not move while each thread writes its own.
  // They are read only after every join.
  std::vector<const FilterBlockList*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &FilterBlockList::empty(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(seen.front()->size(), 0u);
}

TEST(Exemptions, OwnProduct) {
  struct Case {
    const char* identifier;
    bool own;
  };
  // A trailing dot with nothing after it still matches the prefix. Letters are compared exactly,
  // so another capitalisation is not the product's own.
  const Case cases[] = {
      {"com.pelmo.tey", true},   {"com.pelmo.tey.filter", true},
      {"com.pelmo.tey.", true},  {"com.pelmo.teyx", false},
      {"com.pelmo.Tey", false},  {"COM.PELMO.TEY", false},
      {"xcom.pelmo.tey", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnProduct(c.identifier), c.own) << c.identifier;
}

TEST(Exemptions, SystemLocation) {
  struct Case {
    const char* path;
    bool system;
  };
  // Only the start of the path is matched: /usr/local counts, while /usr and /sbin lack the slash
  // that ends the prefix. /System/Applications is outside, as only /System/Library/ is listed.
  const Case cases[] = {
      {"/System/Library/CoreServices/Agent.app", true},
      {"/Library/Apple/System/Library/CoreServices/Agent.app", true},
      {"/usr/local/Tool.app", true},
      {"/bin/Tool.app", true},
      {"/sbin/Tool.app", true},
      {"/System/Applications/Editor.app", false},
      {"/Applications/Editor.app", false},
      {"/Library/Application Support/Vendor/Agent.app", false},
      {"/system/library/Agent.app", false},
      {"/usr", false},
      {"/sbin", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSystemLocation(c.path), c.system) << c.path;
}

TEST(IsBlocked, DecidesByExemptionsThenStrictExpiry) {
  // The helper's block still runs at kNow, so only the exemption can make its result false.
  // com.zero and com.bool hold what false and true read as, 0 and 1, both long past.
  const ExpiryMap map = {{"com.editor", kNow + 60},
                         {"com.pelmo.tey.helper", kNow + 60},
                         {"com.pelmo.teyx", kNow + 60},
                         {"com.now", kNow},
                         {"com.past", kNow - 1},
                         {"com.zero", 0},
                         {"com.bool", 1}};
  struct Case {
    std::optional<std::string_view> identifier;
    const char* bundlePath;
    bool blocked;
  };
  // com.editor, with its end at kNow + 60, is blocked under /Applications but not under
  // /System/Library/ or /usr/, where the location decides before the map is asked. com.Editor is
  // another ID to the map.
  const Case cases[] = {
      {"com.editor", "/Applications/Editor.app", true},
      {std::nullopt, "/Applications/Editor.app", false},
      {"com.pelmo.tey.helper", "/Applications/Tey.app", false},
      {"com.pelmo.teyx", "/Applications/Teyx.app", true},
      {"com.editor", "/System/Library/Editor.app", false},
      {"com.editor", "/usr/local/Editor.app", false},
      {"com.Editor", "/Applications/Editor.app", false},
      {"com.unknown", "/Applications/Editor.app", false},
      {"com.now", "/Applications/Now.app", false},
      {"com.past", "/Applications/Past.app", false},
      {"com.zero", "/Applications/Zero.app", false},
      {"com.bool", "/Applications/Bool.app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBlocked(c.identifier, c.bundlePath, map, at(kNow)), c.blocked)
        << c.identifier.value_or("(absent)") << " " << c.bundlePath;
  }
  // com.now ends at kNow, so it is free at that instant in the table above and blocked a
  // millisecond earlier.
  EXPECT_TRUE(isBlocked("com.now", "/Applications/Now.app", map, at(kNow - 0.001)));
  EXPECT_FALSE(isBlocked("com.editor", "/Applications/Editor.app", ExpiryMap{}, at(kNow)));
}

TEST(IsBlocked, AllocatesNothing) {
  ExpiryMap map;
  for (int i = 0; i < 1000; ++i)
    map.emplace("com.example.application" + std::to_string(i), kNow + i);
  // Built before counting starts. At 26 characters the ID is longer than what common std::string
  // implementations keep without the heap, so a lookup that made a std::string of it would show up
  // in the count. Its end is kNow + 500, still ahead.
  const std::string identifier = "com.example.application500";
  bool blocked = false;
  const auto allocations = testing::countAllocations([&] {
    blocked = isBlocked(identifier, "/Applications/Example Application.app", map, at(kNow));
    // The miss stands before the ||, so it runs although blocked is already true; the other way
    // round it would be skipped. The hit's result is kept for the check below.
    blocked = isBlocked(std::string_view("com.example.not-listed-at-all"),
                        "/Applications/Example Application.app", map, at(kNow)) ||
              blocked;
  });
  EXPECT_TRUE(blocked);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace tey
