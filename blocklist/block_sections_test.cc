#include "blocklist/block_sections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tey {
namespace {

PlistDictionary dict(std::vector<std::pair<PlistKey, PlistValue>> entries) {
  return PlistDictionary{std::move(entries)};
}

// What the walk was shown: each section's user (0 for everyone's) and its IDs, in order.
std::vector<std::pair<std::uint32_t, std::vector<std::string>>> walked(PlistDictionary vendor) {
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> seen;
  forEachBlockSection(vendor, [&](PlistDictionary& blocks, std::optional<std::uint32_t> user) {
    std::vector<std::string> ids;
    for (const auto& [key, value] : blocks.entries) {
      ids.push_back(std::holds_alternative<std::string>(key) ? std::get<std::string>(key) : "#");
    }
    seen.emplace_back(user.value_or(0), std::move(ids));
  });
  return seen;
}

TEST(BlockSections, WalksEveryonesAndEachUsersBlocksInOrder) {
  const PlistValue end(std::int64_t{1'900'000'000});
  struct Case {
    const char* name;
    PlistDictionary vendor;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> expected;
  };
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
  forEachBlockSection(vendor, [](PlistDictionary& blocks, std::optional<std::uint32_t> user) {
    std::erase_if(blocks.entries, [&](const auto& entry) {
      return std::get<std::string>(entry.first) == (user ? "com.a" : "com.b");
    });
  });
  EXPECT_EQ(walked(vendor), (std::vector<std::pair<std::uint32_t, std::vector<std::string>>>{
                                {0, {"com.a"}}, {1000, {}}}));
}

}  // namespace
}  // namespace tey
