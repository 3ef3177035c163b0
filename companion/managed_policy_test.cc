/*
 * Checks how policy files are folded into one map of block ends and how that map is laid over a
 * vendor configuration. The tests build property list dictionaries by hand or with blockUntil,
 * turn them into a map with managedEnds, merge it with withManagedBlocks and read the result back
 * through the block list's own readers. The last test holds managedEnds, and the addManagedEnds
 * that takes its file, against what FilterBlockList reads from the same dictionary, so a change to
 * either reader that makes them differ shows up there.
 */
#include "companion/managed_policy.h"

#include <gtest/gtest.h>

#include <cmath>

#include "blocklist/block_list_edit.h"
#include "blocklist/held_blocks.h"

namespace tey {
namespace {

// Goes through wallTimeFromSeconds as the merge does, so expected and computed ends compare equal,
// also for a fraction such as 2500.5.
WallTime at(double seconds) { return wallTimeFromSeconds(seconds); }

// Takes raw keys and values, so a test can put in what a proper list would not hold: a number as
// key, a text as end, an ID twice.
PlistDictionary listOf(std::vector<std::pair<PlistKey, PlistValue>> blocked) {
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("blocked"),
                              PlistValue(PlistDictionary{std::move(blocked)}));
  return vendor;
}

// Gives the ends back as seconds, to compare with the numbers a test wrote into the list.
std::map<std::string, double> secondsOf(const PlistDictionary& vendor) {
  std::map<std::string, double> out;
  for (const auto& [id, end] : blockedEntries(vendor)) out[id] = secondsSince1970(end);
  return out;
}

TEST(ManagedPolicy, TheLaterEndWinsOverFilesAndOverTheList) {
  // Two policy files name the same application; a third cannot be read as a block list.
  const auto ends = managedEnds({
      listOf({{std::string("org.example.A"), PlistValue(3000)},
              {std::string("org.example.B"), PlistValue(1500)}}),
      listOf({{std::string("org.example.A"), PlistValue(2000)},
              {std::string("org.example.C"), PlistValue("not a time")}}),
      PlistDictionary{{{std::string("blocked"), PlistValue("not a dictionary")}}},
  });
  // A has 3000 in the first file and 2000 in the second: the later end counts, not the later file.
  // C falls out for its text value, while A beside it is still read.
  EXPECT_EQ(ends, (std::map<std::string, WallTime>{{"org.example.A", at(3000)},
                                                   {"org.example.B", at(1500)}}));

  auto vendor = listOf({{std::string("org.example.A"), PlistValue(2500)},
                        {std::string("org.example.B"), PlistValue(9000)},
                        {std::string("org.example.D"), PlistValue(100)}});
  // Stands for a key the merge does not rewrite; only "blocked" and "blockedForUsers" are made
  // again.
  vendor.entries.emplace_back(std::string("locked"), PlistValue(PlistDictionary{}));
  const auto merged = withManagedBlocks(vendor, ends);
  // A takes the policy's 3000 over the list's 2500, and B keeps the list's 9000 over the policy's
  // 1500. D is only in the list and stays with its end of 100, since the merge compares no end
  // with the present time.
  EXPECT_EQ(secondsOf(merged),
            (std::map<std::string, double>{
                {"org.example.A", 3000}, {"org.example.B", 9000}, {"org.example.D", 100}}));
  EXPECT_NE(merged.find("locked"), nullptr) << "other keys stay";
  // The merge above took its configuration by value, so this is still the list from before it.
  EXPECT_EQ(withManagedBlocks(vendor, {}), vendor) << "no policy: the list as it is";
}

// A policy file may set users' own blocks too: for the same application and user the later end
// wins, apart from everyone's block of it; unblock and list see them as the policy's.
TEST(ManagedPolicy, UsersOwnBlocksAreMergedPerUser) {
  // This file blocks the same application twice: for everyone until 2000 and for user 1000 until
  // 4000.
  auto file = listOf({{std::string("org.example.A"), PlistValue(2000)}});
  blockUntil(file, "org.example.A", at(4000), 1000u);
  auto other = listOf({});
  blockUntil(other, "org.example.A", at(3000), 1000u);
  blockUntil(other, "org.example.B", at(3000), 1001u);
  const auto ends = managedEnds({file, other});
  // Everyone's block and the user's have different keys, so 2000 and 4000 stand side by side. Only
  // user 1000's two ends compete, and 4000 beats the other file's 3000.
  EXPECT_EQ(ends, (std::map<std::string, WallTime>{{"org.example.A", at(2000)},
                                                   {heldKey(1000u, "org.example.A"), at(4000)},
                                                   {heldKey(1001u, "org.example.B"), at(3000)}}));
  // Asked by ID alone, the latest end over everyone and all users counts: 4000, not everyone's
  // 2000.
  EXPECT_EQ(managedUntil(ends, "org.example.A"), at(4000));
  EXPECT_EQ(managedUntil(ends, "org.example.C"), std::nullopt);

  auto vendor = listOf({});
  blockUntil(vendor, "org.example.B", at(5000), 1001u);
  const auto merged = everyBlockEntry(withManagedBlocks(vendor, ends));
  // The order is part of the check: everyone's block first, then the users by uid. B ends at 5000
  // because the list's end is later than the policy's 3000.
  EXPECT_EQ(merged, (std::vector<BlockEntry>{{"org.example.A", at(2000), {}},
                                             {"org.example.A", at(4000), 1000u},
                                             {"org.example.B", at(5000), 1001u}}));
}

// The policy holds over a list the filter cannot use: no list, or "blocked" of the wrong shape.
TEST(ManagedPolicy, HoldsWhereTheListIsMissingOrMisshapen) {
  const std::map<std::string, WallTime> ends{{"org.example.A", at(3000)}};
  const std::vector<PlistDictionary> lists = {
      PlistDictionary{},
      PlistDictionary{{{std::string("blocked"), PlistValue("text")}}},
      listOf({{std::int64_t{7}, PlistValue(5000)}}),
  };
  for (const auto& vendor : lists) {
    // In the third list the number 7 as a key makes the whole section unreadable, so its 5000 is
    // gone. The old "blocked" is removed before the new one is written, which leaves the policy's
    // block alone in all three.
    EXPECT_EQ(secondsOf(withManagedBlocks(vendor, ends)),
              (std::map<std::string, double>{{"org.example.A", 3000}}));
  }
}

// The policy is read straight from each file, not through the filter's own reading of a list;
// both must find the same blocks in every file the filter would read, odd ones included.
TEST(ManagedPolicy, ReadsEachFileAsTheFilterReadsAList) {
  const auto text = [](std::string key) { return PlistKey(std::move(key)); };
  const auto users = [](std::vector<std::pair<PlistKey, PlistValue>> sections) {
    return std::pair<PlistKey, PlistValue>(std::string("blockedForUsers"),
                                           PlistValue(PlistDictionary{std::move(sections)}));
  };
  const auto section = [](std::vector<std::pair<PlistKey, PlistValue>> blocks) {
    return PlistValue(PlistDictionary{std::move(blocks)});
  };
  // Usable here are A at 1000, B at 1 (true reads as 1), C at 2000 and E at 2500.5. Within one
  // list the last entry for an ID counts, even with an earlier end; the later end wins only
  // between lists.
  auto unsorted = listOf({{text("org.example.C"), PlistValue(3000)},
                          {text("org.example.A"), PlistValue(1000)},
                          {text("org.example.C"), PlistValue(2000)},  // the last one counts
                          {text("org.example.B"), PlistValue(true)},
                          {text(""), PlistValue(5000)},
                          {text("org.example.D"), PlistValue(std::nan(""))},
                          {text("org.example.E"), PlistValue(2500.5)},
                          {text("org.example.F"), PlistValue("text")}});
  // The second "blocked" replaces the first instead of adding to it, so only B remains.
  auto twice = listOf({{text("org.example.A"), PlistValue(1000)}});
  twice.entries.emplace_back(std::string("blocked"),
                             section({{text("org.example.B"), PlistValue(4000)}}));
  // Key 1003's section has only a number as key, so it yields no blocks, just as an empty section
  // does.
  auto perUser = listOf({{text("org.example.A"), PlistValue(1000)}});
  perUser.entries.push_back(users({
      {text("1000"), section({{text("org.example.B"), PlistValue(2000)},
                              {text("org.example.A"), PlistValue(3000)}})},
      {text("1001"), section({{text("org.example.C"), PlistValue(2000)}})},
      {text("1001"), section({{text("org.example.D"), PlistValue(2500)}})},  // replaces 1001's
      {text("1000"), section({})},                                           // empty: 1000's stay
      {text("1002"), PlistValue("not a section")},                           // skipped
      {text("0"), section({{text("org.example.E"), PlistValue(2000)}})},
      {text("root"), section({{text("org.example.E"), PlistValue(2000)}})},
      {text("1003"), section({{std::int64_t{1}, PlistValue(2000)}})},
  }));
  // The number spoils only the section it stands in: everyone's blocks are lost, but user 1000's
  // is still read.
  auto numbered = listOf({{std::int64_t{7}, PlistValue(5000)}});
  numbered.entries.push_back(
      users({{text("1000"), section({{text("org.example.B"), PlistValue(2000)}})}}));
  // Here the number is among the uids, which drops all users' sections and leaves everyone's A.
  auto numberedUsers = listOf({{text("org.example.A"), PlistValue(1000)}});
  numberedUsers.entries.push_back(
      users({{std::int64_t{1000}, section({{text("org.example.B"), PlistValue(2000)}})}}));
  const std::vector<std::pair<const char*, PlistDictionary>> files = {
      {"nothing", PlistDictionary{}},
      {"unsorted, repeated and unusable entries", unsorted},
      {"blocked twice", twice},
      {"users' own blocks", perUser},
      {"a key that is a number", numbered},
      {"a user's key that is a number", numberedUsers},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    std::map<std::string, WallTime> expected;
    for (const auto& [key, seconds] :
         everyBlockByKey(FilterBlockList::fromVendorConfiguration(file))) {
      expected.emplace(key, at(seconds));
    }
    EXPECT_EQ(managedEnds({file}), expected);
    std::map<std::string, WallTime> taken;
    // The temporary copy selects the overload that moves the IDs out of its file; passing `file`
    // itself would repeat the copying one that managedEnds uses.
    addManagedEnds(taken, PlistDictionary(file));
    EXPECT_EQ(taken, expected);
  }
}

}  // namespace
}  // namespace tey
