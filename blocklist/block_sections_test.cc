/*
 * Checks the walk over the block sections and the reading of the locks with dictionaries built in
 * memory. Tables of named cases pair a configuration with what must come out: sections in order
 * for the walk, an unordered map for the locks. One more test edits the blocks during a walk and
 * then walks again to see what is left.
 */
#include "blocklist/block_sections.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tey {
namespace {

// Keeps the entries in the order given and does not merge repeated keys, which the cases on order
// and on repeated sections depend on.
PlistDictionary dict(std::vector<std::pair<PlistKey, PlistValue>> entries) {
  return PlistDictionary{std::move(entries)};
}

// What the walk was shown: each section's user (0 for everyone's) and its IDs, in order.
std::vector<std::pair<std::uint32_t, std::vector<std::string>>> walked(PlistDictionary vendor) {
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> seen;
  // The walk hands out references that can be changed, so it runs on this function's own copy and
  // the const cases stay as they are.
  forEachBlockSection(vendor, [&](PlistDictionary& blocks, std::optional<std::uint32_t> user) {
    std::vector<std::string> ids;
    for (const auto& [key, value] : blocks.entries) {
      // A key that is not text still reaches the visitor; "#" stands for it, as std::get would
      // throw.
      ids.push_back(std::holds_alternative<std::string>(key) ? std::get<std::string>(key) : "#");
    }
    // 0 can mark everyone's, since userOfKey gives no user for "0".
    seen.emplace_back(user.value_or(0), std::move(ids));
  });
  return seen;
}

TEST(BlockSections, WalksEveryonesAndEachUsersBlocksInOrder) {
  // The walk never looks at an entry's end, so one value does for every case.
  const PlistValue end(std::int64_t{1'900'000'000});
  struct Case {
    const char* name;
    PlistDictionary vendor;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> expected;
  };
  // Expected sections follow the configuration, not the uids: with 1001 written before 1000 and
  // "blocked" last, the walk gives 1001, 1000, 0. Two "blocked" sections give two visits, neither
  // merged nor the last alone.
  const Case cases[] = {
      {"nothing", dict({}), {}},
      {"everyone's",
       dict({{std::string(kBlockedKey), PlistValue(dict({{"com.a", end}}))}}),
       {{0, {"com.a"}}}},
      {"users' in their order, beside everyone's",
       dict({{std::string(kBlockedForUsersKey),
              PlistValue(dict({{"1001", PlistValue(dict({{"com.b", end}}))},
                               {"1000", PlistValue(dict({{"com.c", end}, {"com.d", end}}))}}))},
             {std::string(kBlockedKey), PlistValue(dict({{"com.a", end}}))}}),
       {{1001, {"com.b"}}, {1000, {"com.c", "com.d"}}, {0, {"com.a"}}}},
      {"a repeated section is walked each time",
       dict({{std::string(kBlockedKey), PlistValue(dict({{"com.a", end}}))},
             {std::string(kBlockedKey), PlistValue(dict({{"com.b", end}}))}}),
       {{0, {"com.a"}}, {0, {"com.b"}}}},
      {"a key inside a section that is not text is the visitor's to pass over",
       dict({{std::string(kBlockedKey), PlistValue(dict({{std::int64_t{7}, end}}))}}),
       {{0, {"#"}}}},
      {"locks, other keys, and sections that are not dictionaries are passed over",
       dict({{std::string(kLockedKey), PlistValue(dict({{"com.a", end}}))},
             {std::string(kLockedForUsersKey),
              PlistValue(dict({{"1000", PlistValue(dict({{"com.a", end}}))}}))},
             {"other", PlistValue(dict({{"com.a", end}}))},
             {std::int64_t{1}, PlistValue(dict({{"com.a", end}}))},
             {std::string(kBlockedKey), PlistValue(std::string("com.a"))},
             {std::string(kBlockedForUsersKey), end}}),
       {}},
      {"a user's section under a key that names no user, or that is no dictionary, is passed over",
       dict({{std::string(kBlockedForUsersKey),
              PlistValue(dict({{"0", PlistValue(dict({{"com.root", end}}))},
                               {"x1", PlistValue(dict({{"com.x", end}}))},
                               {std::int64_t{1000}, PlistValue(dict({{"com.n", end}}))},
                               {"1002", end},
                               {"1003", PlistValue(dict({{"com.ok", end}}))}}))}}),
       {{1003, {"com.ok"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walked(c.vendor), c.expected) << c.name;
  }
}

TEST(BlockSections, ChangesMadeInTheWalkStayInTheConfiguration) {
  const PlistValue end(std::int64_t{1'900'000'000});
  PlistDictionary vendor =
      dict({{std::string(kBlockedKey), PlistValue(dict({{"com.a", end}, {"com.b", end}}))},
            {std::string(kBlockedForUsersKey),
             PlistValue(dict({{"1000", PlistValue(dict({{"com.a", end}}))}}))}});
  // The visitor removes entries from the inner dictionary only. The walk is iterating the ones
  // around it, so its iterators stay valid.
  forEachBlockSection(vendor, [](PlistDictionary& blocks, std::optional<std::uint32_t> user) {
    std::erase_if(blocks.entries, [&](const auto& entry) {
      return std::get<std::string>(entry.first) == (user ? "com.a" : "com.b");
    });
  });
  // Everyone's loses com.b and user 1000 loses com.a. The user's section is now empty but still a
  // dictionary, so it is visited again with no IDs.
  EXPECT_EQ(walked(vendor), (std::vector<std::pair<std::uint32_t, std::vector<std::string>>>{
                                {0, {"com.a"}}, {1000, {}}}));
}

TEST(BlockSections, ReadsTheLocksByHeldKey) {
  const auto lock = [](double seconds) { return PlistValue(seconds); };
  // The separator is added as a char of its own: inside one literal with the ID, the hex escape
  // would take in the c of "com.a" as another digit.
  const std::string user1000 = std::string("1000") + '\x1f';
  struct Case {
    const char* name;
    std::optional<PlistDictionary> vendor;
    ExpiryMap expected;
  };
  // With two "locked" sections only the last is read, so com.old is gone; inside it 5 is
  // overwritten by 4, as the later entry counts and not the later end. Both sections of user 1000
  // are read in turn, and 8 replaces 7.
  const Case cases[] = {
      {"no configuration", std::nullopt, {}},
      {"blocks are no locks",
       dict({{std::string(kBlockedKey), PlistValue(dict({{"com.a", lock(5)}}))}}),
       {}},
      {"everyone's and a user's own, whole seconds or not",
       dict({{std::string(kLockedKey),
              PlistValue(dict({{"com.a", PlistValue(std::int64_t{5})}, {"com.b", lock(6.5)}}))},
             {std::string(kLockedForUsersKey),
              PlistValue(dict({{"1000", PlistValue(dict({{"com.a", lock(7)}}))}}))}}),
       {{"com.a", 5}, {"com.b", 6.5}, {user1000 + "com.a", 7}}},
      {"the last of a repeated key counts, and the last section",
       dict({{std::string(kLockedKey), PlistValue(dict({{"com.old", lock(1)}}))},
             {std::string(kLockedKey), PlistValue(dict({{"com.a", lock(5)}, {"com.a", lock(4)}}))},
             {std::string(kLockedForUsersKey),
              PlistValue(dict({{"1000", PlistValue(dict({{"com.a", lock(7)}}))},
                               {"1000", PlistValue(dict({{"com.a", lock(8)}}))}}))}}),
       {{"com.a", 4}, {user1000 + "com.a", 8}}},
      {"what is no usable lock is skipped",
       dict({{std::string(kLockedKey),
              PlistValue(dict({{"com.text", PlistValue(std::string("5"))},
                               {"com.inf", lock(std::numeric_limits<double>::infinity())},
                               {"com.nan", lock(std::numeric_limits<double>::quiet_NaN())},
                               {std::int64_t{3}, lock(5)},
                               {"com.ok", lock(9)}}))},
             {std::string(kLockedForUsersKey),
              PlistValue(dict({{"0", PlistValue(dict({{"com.root", lock(7)}}))},
                               {"me", PlistValue(dict({{"com.me", lock(7)}}))},
                               {"1001", lock(7)}}))}}),
       {{"com.ok", 9}}},
      {"sections that are not dictionaries",
       dict({{std::string(kLockedKey), lock(5)}, {std::string(kLockedForUsersKey), lock(5)}}),
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locksByHeldKey(c.vendor), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tey
