/*
 * Checks the block list edits on small configurations built in memory, with moments such as 1000
 * or 2000 seconds standing for times, so no clock or file takes part. Most tests carry one
 * configuration through a chain of edits, each expectation resting on the edits before it, so the
 * order of the lines matters. Results are read back through blockedEntries for everyone's blocks,
 * through everyBlockEntry where users have their own, and directly from the dictionaries where the
 * stored form or an emptied section is the point.
 */
#include "blocklist/block_list_edit.h"

#include <gtest/gtest.h>

#include "blocklist/held_blocks.h"

namespace tey {
namespace {

WallTime at(double seconds) { return wallTimeFromSeconds(seconds); }

// The entries with their ends as the file writes them, seconds since 1970.
std::vector<std::pair<std::string, double>> secondsOf(const PlistDictionary& vendor) {
  std::vector<std::pair<std::string, double>> out;
  // Users' own blocks do not show up here, because blockedEntries lists everyone's alone.
  for (const auto& [id, end] : blockedEntries(vendor)) out.emplace_back(id, secondsSince1970(end));
  return out;
}

// The block list sits between two unrelated entries, so an edit that dropped or reordered its
// neighbours would show.
PlistDictionary configWith(PlistDictionary blocked) {
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("note"), PlistValue("kept"));
  vendor.entries.emplace_back(std::string("blocked"), PlistValue(std::move(blocked)));
  vendor.entries.emplace_back(std::string("x-later"), PlistValue(PlistArray{PlistValue(1)}));
  return vendor;
}

TEST(BlockListEdit, ABlockOnlyEverMovesToTheLaterEnd) {
  PlistDictionary blocked;
  blocked.entries.emplace_back(std::string("org.example.A"), PlistValue(2000.5));
  auto vendor = configWith(blocked);
  // A full copy, so the comparison below covers the unrelated entries and the stored form of the
  // end as well as its value.
  const auto before = vendor;

  EXPECT_EQ(blockUntil(vendor, "org.example.A", at(1000)), BlockOutcome::kept);
  EXPECT_EQ(blockUntil(vendor, "org.example.A", at(2000.5)), BlockOutcome::kept);
  EXPECT_EQ(vendor, before) << "a shorter or equal block changes nothing";
  EXPECT_EQ(blockUntil(vendor, "org.example.A", at(3000)), BlockOutcome::extended);
  EXPECT_EQ(blockUntil(vendor, "org.example.B", at(2500)), BlockOutcome::added);
  // The list is ordered by end, so B at 2500 comes before A at 3000 although A was entered first.
  EXPECT_EQ(secondsOf(vendor), (std::vector<std::pair<std::string, double>>{
                                   {"org.example.B", 2500}, {"org.example.A", 3000}}));
  // Whole seconds are written as integers; the other keys stay where they were.
  EXPECT_EQ(*vendor.find("blocked")->as<PlistDictionary>()->find("org.example.A"),
            PlistValue(std::int64_t{3000}));
  EXPECT_EQ(*vendor.find("note"), PlistValue("kept"));
  // Position 2 is where configWith put it: the new entry for B went inside "blocked", not among
  // the top-level entries.
  EXPECT_EQ(std::get<std::string>(vendor.entries[2].first), "x-later");
}

TEST(BlockListEdit, UnblockAndPruneRemoveOnlyWhatTheySay) {
  PlistDictionary blocked;
  blocked.entries.emplace_back(std::string("past"), PlistValue(std::int64_t{100}));
  blocked.entries.emplace_back(std::string("now"), PlistValue(200.0));
  blocked.entries.emplace_back(std::string("future"), PlistValue(300.0));
  // Text cannot be read as an end, so pruning treats this entry as unusable whatever the time.
  blocked.entries.emplace_back(std::string("text"), PlistValue("soon"));
  blocked.entries.emplace_back(std::string("twice"), PlistValue(400.0));
  blocked.entries.emplace_back(std::string("twice"), PlistValue(500.0));
  auto vendor = configWith(blocked);

  // The three are "past" at 100, "now" at exactly 200, since an end equal to the moment has
  // passed, and "text". Both entries of "twice" lie ahead and stay.
  EXPECT_EQ(pruneExpired(vendor, at(200)), 3u);
  EXPECT_EQ(secondsOf(vendor),
            (std::vector<std::pair<std::string, double>>{{"future", 300}, {"twice", 500}}));
  // One call removes both entries of the repeated key, which is why the next call finds nothing.
  EXPECT_TRUE(unblock(vendor, "twice"));
  EXPECT_FALSE(unblock(vendor, "twice"));
  EXPECT_FALSE(unblock(vendor, "org.never.Blocked"));
  EXPECT_EQ(secondsOf(vendor), (std::vector<std::pair<std::string, double>>{{"future", 300}}));

  PlistDictionary none;
  EXPECT_EQ(pruneExpired(none, at(0)), 0u);
  EXPECT_TRUE(none.empty()) << "pruning adds no key";
  // The configuration has no "blocked" section yet; the edit makes it.
  EXPECT_EQ(blockUntil(none, "first", at(10)), BlockOutcome::added);
  EXPECT_EQ(secondsOf(none), (std::vector<std::pair<std::string, double>>{{"first", 10}}));
}

// A lock is kept beside the block; only a later one replaces it, and it ends with its time.
TEST(BlockListEdit, ALockHoldsUntilItsEndAndOnlyGrows) {
  auto vendor = configWith({});
  blockUntil(vendor, "org.example.A", at(3000));
  // Blocking alone makes no lock, and with no "locked" section the answer is simply nothing.
  EXPECT_FALSE(lockedUntil(vendor, "org.example.A", at(1000)));
  lockUntil(vendor, "org.example.A", at(2000));
  lockUntil(vendor, "org.example.A", at(1500));  // shorter: kept as it was
  EXPECT_EQ(lockedUntil(vendor, "org.example.A", at(1000)), at(2000));
  EXPECT_FALSE(lockedUntil(vendor, "org.example.A", at(2000))) << "ended with its time";
  EXPECT_FALSE(lockedUntil(vendor, "org.example.B", at(1000)));
  lockUntil(vendor, "org.example.A", at(2500));
  EXPECT_EQ(lockedUntil(vendor, "org.example.A", at(1000)), at(2500));
  // "blocked" stays as older readers know it; the lock is its own key.
  EXPECT_EQ(secondsOf(vendor),
            (std::vector<std::pair<std::string, double>>{{"org.example.A", 3000}}));
  EXPECT_EQ(vendor.find("locked")->as<PlistDictionary>()->size(), 1u);
  // The lock that ended at 2500 is removed but not counted, and the block runs until 3000, so the
  // count is 0.
  EXPECT_EQ(pruneExpired(vendor, at(2600)), 0u);
  // The emptied "locked" dictionary itself stays in place; only its entry goes.
  EXPECT_TRUE(vendor.find("locked")->as<PlistDictionary>()->empty()) << "an ended lock is pruned";
}

TEST(BlockListEdit, RefusesWhatAnEditWouldLose) {
  PlistDictionary fine = configWith({});
  EXPECT_EQ(whyNotEditable(fine), std::nullopt);
  // An empty configuration can be edited, because missing sections are made on demand.
  EXPECT_EQ(whyNotEditable(PlistDictionary{}), std::nullopt);

  PlistDictionary notADictionary;
  notADictionary.entries.emplace_back(std::string("blocked"), PlistValue("everything"));
  EXPECT_TRUE(whyNotEditable(notADictionary).has_value());

  // Locks are held to the same rule as blocks, since lockUntil and pruning walk that section too.
  PlistDictionary lockedText;
  lockedText.entries.emplace_back(std::string("locked"), PlistValue("everything"));
  EXPECT_TRUE(whyNotEditable(lockedText).has_value());

  // Here the key that is not text stands at the top level, outside the sections.
  PlistDictionary numberKey;
  numberKey.entries.emplace_back(std::int64_t{5}, PlistValue(1));
  EXPECT_TRUE(whyNotEditable(numberKey).has_value());
}

// A user's own block goes under "blockedForUsers", its lock under "lockedForUsers", and neither
// touches everyone's "blocked", which older filters read alone.
TEST(BlockListEdit, AUsersOwnBlockStandsApartFromEveryones) {
  PlistDictionary blocked;
  blocked.entries.emplace_back(std::string("org.example.A"), PlistValue(std::int64_t{2000}));
  auto vendor = configWith(blocked);
  const auto everyones = *vendor.find("blocked");
  // Added, not extended: everyone's block of the same application until 2000 lies in another
  // section and is not consulted.
  EXPECT_EQ(blockUntil(vendor, "org.example.A", at(3000), 1000u), BlockOutcome::added);
  EXPECT_EQ(blockUntil(vendor, "org.example.A", at(2500), 1000u), BlockOutcome::kept);
  EXPECT_EQ(blockUntil(vendor, "org.example.B", at(2500), 1001u), BlockOutcome::added);
  lockUntil(vendor, "org.example.A", at(3000), 1000u);
  // Three blocks and a lock for single users later, everyone's section is still equal to the copy
  // taken before them.
  EXPECT_EQ(*vendor.find("blocked"), everyones);
  EXPECT_EQ(lockedUntil(vendor, "org.example.A", at(1000), 1000u), at(3000));
  EXPECT_EQ(lockedUntil(vendor, "org.example.A", at(1000)), std::nullopt) << "everyone's is not";
  EXPECT_EQ(blocksOfUser(vendor, 1000), 1u);
  EXPECT_EQ(everyBlockEntry(vendor), (std::vector<BlockEntry>{{"org.example.A", at(2000), {}},
                                                              {"org.example.B", at(2500), 1001u},
                                                              {"org.example.A", at(3000), 1000u}}));
  EXPECT_EQ(whyNotEditable(vendor), std::nullopt);

  // User 1000 does have a section, but B is listed only under 1001.
  EXPECT_FALSE(unblock(vendor, "org.example.B", 1000u)) << "another user's block";
  // This leaves 1001 with an empty dictionary, which the pruning below then clears away.
  EXPECT_TRUE(unblock(vendor, "org.example.B", 1001u));
  // Pruning ends what has ended in every section, and a user left with nothing goes.
  EXPECT_EQ(pruneExpired(vendor, at(2600)), 1u);
  EXPECT_EQ(everyBlockEntry(vendor), (std::vector<BlockEntry>{{"org.example.A", at(3000), 1000u}}));
  const auto* users = vendor.find("blockedForUsers")->as<PlistDictionary>();
  EXPECT_EQ(users->find("1001"), nullptr);
  // At exactly 3000 the block and its lock both end, but only the block is counted.
  EXPECT_EQ(pruneExpired(vendor, at(3000)), 1u);
  EXPECT_TRUE(vendor.find("blockedForUsers")->as<PlistDictionary>()->entries.empty());
  EXPECT_TRUE(vendor.find("lockedForUsers")->as<PlistDictionary>()->entries.empty());
}

// What a running filter holds past a listed end (a clock set forward): the block ends at the held
// end, its lock moves on by as much, and pruning keeps both, a user's own as everyone's.
TEST(BlockListEdit, ABlockHeldPastItsEndKeepsItsLockAndIsNotPruned) {
  PlistDictionary blocked;
  blocked.entries.emplace_back(std::string("org.example.A"), PlistValue(std::int64_t{2000}));
  auto vendor = configWith(blocked);
  lockUntil(vendor, "org.example.A", at(2000));
  blockUntil(vendor, "org.example.B", at(2000), 1000u);
  lockUntil(vendor, "org.example.B", at(1900), 1000u);
  blockUntil(vendor, "org.example.C", at(2000), 1000u);
  // Everyone's block is held under its bare ID, a user's under the key heldKey makes. C is left
  // out, so nothing holds it past its listed end.
  const std::map<std::string, WallTime> held = {{"org.example.A", at(5000)},
                                                {heldKey(1000u, "org.example.B"), at(5000)}};
  const auto enforced = withHeldEnds(vendor, held);
  EXPECT_EQ(lockedUntil(enforced, "org.example.A", at(4000)), at(5000));
  // The block moved from 2000 to 5000, a shift of 3000, so the lock moves from 1900 to 4900 and
  // still ends 100 seconds before its block.
  EXPECT_EQ(lockedUntil(enforced, "org.example.B", at(4000), 1000u), at(4900));
  EXPECT_EQ(lockedUntil(vendor, "org.example.A", at(4000)), std::nullopt) << "listed: ended";
  // C keeps its listed end and comes first; A and B tie at 5000 and are ordered by ID.
  EXPECT_EQ(everyBlockEntry(enforced),
            (std::vector<BlockEntry>{{"org.example.C", at(2000), 1000u},
                                     {"org.example.A", at(5000), {}},
                                     {"org.example.B", at(5000), 1000u}}));
  EXPECT_EQ(withHeldEnds(vendor, {}), vendor);

  // All three blocks are listed until 2000, but A and B are held until 5000, so at 4000 only C
  // goes.
  EXPECT_EQ(pruneExpired(vendor, at(4000), held), 1u) << "only the block nobody holds";
  // Pruning spares the held blocks without writing their held ends: the list still says 2000.
  EXPECT_EQ(everyBlockEntry(vendor), (std::vector<BlockEntry>{{"org.example.A", at(2000), {}},
                                                              {"org.example.B", at(2000), 1000u}}));
  // The lock was listed until 1900, so this result also shows that pruning at 4000 did not take
  // it.
  EXPECT_EQ(lockedUntil(withHeldEnds(vendor, held), "org.example.B", at(4000), 1000u), at(4900));
  EXPECT_EQ(pruneExpired(vendor, at(6000), held), 2u) << "the held ends passed too";
}

TEST(BlockListEdit, RefusesUsersSectionsItCannotEditWholly) {
  // Builds a configuration whose only entry is the users' section, so a refusal can come from
  // nothing else.
  const auto with = [](PlistValue section) {
    PlistDictionary vendor;
    vendor.entries.emplace_back(std::string("blockedForUsers"), std::move(section));
    return vendor;
  };
  // The value is a proper dictionary; the key alone is the reason for refusal.
  PlistDictionary named;
  named.entries.emplace_back(std::string("alice"), PlistValue(PlistDictionary{}));
  // The opposite case: the key is a uid, but text stands where that user's blocks belong.
  PlistDictionary notDict;
  notDict.entries.emplace_back(std::string("1000"), PlistValue("x"));
  EXPECT_NE(whyNotEditable(with(PlistValue(PlistArray{}))), std::nullopt);
  EXPECT_EQ(whyNotEditable(with(PlistValue(named))),
            "its \"blockedForUsers\" names \"alice\", which is not a uid");
  EXPECT_NE(whyNotEditable(with(PlistValue(notDict))), std::nullopt);
}

}  // namespace
}  // namespace tey
