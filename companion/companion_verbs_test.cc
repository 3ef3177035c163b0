/*
 * Runs the block, unblock and list verbs against two kinds of store, one held in memory and one
 * laid over fake system preferences. The same verb table runs on both, so they are held to the
 * same behaviour. The other tests each set up a vendor dictionary, and some add a policy or held
 * ends, then check the exit status, the printed text and what the store holds afterwards. Times
 * are offsets from one fixed now, which keeps the expected wording steady.
 */
#include "companion/companion_verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blocklist/held_blocks.h"
#include "companion/filter_preferences.h"
#include "companion/testing/verb_table.h"

namespace tey {
namespace {

using testing::MemoryStore;

TEST(CompanionVerbs, TableOnAMemoryStore) {
  // The table is given a factory, not a store, so that it can ask for one that begins with the
  // configuration it names.
  testing::runVerbTable([](const PlistDictionary& before) {
    auto store = std::make_unique<MemoryStore>();
    store->vendor = before;
    return store;
  });
}

TEST(CompanionVerbs, ASaveThatFailsSaysWhyAndLosesNothing) {
  MemoryStore store;
  // A block with 60 seconds left gives the list something to lose; with an empty list the last
  // comparison could not notice a dropped entry.
  store.vendor = testing::vendorWith({{"org.example.Editor", PlistValue(testing::kTableNow + 60)}});
  const auto before = store.vendor;
  store.failSaves = true;
  const auto answer =
      testing::runVerb(store, {"block", "org.example.Chat", "--for", "1h"}, testing::kTableNow);
  EXPECT_EQ(answer.status, kCtlFailed);
  EXPECT_THAT(answer.err, ::testing::HasSubstr("the save was refused"));
  EXPECT_EQ(answer.out, "") << "nothing is said to be blocked";
  EXPECT_EQ(store.vendor, before);
}

// Through the running filter, list shows the end a block is held to after the clock was set
// forward, and what the file says; one whose listed end has passed but is held runs on.
TEST(CompanionVerbs, ListSaysWhenABlockIsHeldPastItsListedEnd) {
  MemoryStore store;
  const double now = testing::kTableNow;
  store.vendor = testing::vendorWith(
      {{"org.example.Editor", PlistValue(now + 60)}, {"org.example.Chat", PlistValue(now - 60)}});
  CtlOptions options;
  // Editor is listed for 60 more seconds but held for 3660, an hour longer. Chat's listed end
  // passed 60 seconds ago, yet its hold leaves it 600 seconds.
  options.heldUntil = {{"org.example.Editor", wallTimeFromSeconds(now + 3660)},
                       {"org.example.Chat", wallTimeFromSeconds(now + 600)}};
  std::ostringstream out;
  std::ostringstream err;
  // The holds travel in CtlOptions, so the verb is called directly with them.
  EXPECT_EQ(listVerb(store, options, wallTimeFromSeconds(now), {out, err}), 0);
  // The ten minutes come from Chat's hold, 600 seconds after now, and not from its listed end,
  // which is already past.
  EXPECT_THAT(out.str(), ::testing::HasSubstr("(10 minutes left); the clock was set forward, so "
                                              "it lasts the real time it had left (the list says "
                                              "until today"));
  // The " +" in the pattern accepts any run of spaces, so a change of column width does not fail
  // the test.
  EXPECT_THAT(out.str(), ::testing::ContainsRegex("org.example.Editor +blocked +until"));
  options.json = true;
  std::ostringstream json;
  EXPECT_EQ(listVerb(store, options, wallTimeFromSeconds(now), {json, err}), 0);
  EXPECT_THAT(json.str(), ::testing::HasSubstr("\"listedUntil\":"));
}

// A user's own blocks: listed with whose they are, ended by unblock with everyone's, and at most
// 500 applications for one user, the 501st refused with nothing changed.
TEST(CompanionVerbs, AUsersOwnBlocksAreBoundedListedAndEnded) {
  MemoryStore store;
  const WallTime now = wallTimeFromSeconds(testing::kTableNow);
  // Each call gets fresh options and streams, so the text returned belongs to that call alone. A
  // user of nullopt blocks for everyone.
  const auto block = [&](const std::string& id, std::optional<std::uint32_t> user) {
    CtlOptions options;
    options.operands = {id};
    options.forText = "1h";
    options.user = user;
    // Only uid 1000 has a name here; the empty answer for others is what makes the listing below
    // fall back to "uid 1001".
    options.userName = [](std::uint32_t uid) { return uid == 1000 ? "alice" : ""; };
    std::ostringstream out;
    std::ostringstream err;
    const int status = blockVerb(store, options, now, {out, err});
    return std::tuple(status, out.str(), err.str());
  };
  // App0 to App499 fill uid 1000's bound exactly. ASSERT stops at the first failure, since the
  // refusal below means nothing unless all 500 are in place.
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(std::get<0>(block("org.example.App" + std::to_string(i), 1000u)), 0) << i;
  }
  const auto before = store.vendor;
  const auto [status, out, err] = block("org.example.App500", 1000u);
  EXPECT_EQ(status, kCtlFailed);
  EXPECT_THAT(err, ::testing::HasSubstr("alice would have more than 500 applications blocked"));
  EXPECT_EQ(store.vendor, before);
  // The id just refused to uid 1000 is accepted for uid 1001, so the bound is counted for each
  // user apart.
  EXPECT_EQ(std::get<0>(block("org.example.App500", 1001u)), 0) << "another user's own count";
  EXPECT_EQ(std::get<0>(block("org.example.App0", std::nullopt)), 0) << "everyone's too";

  CtlOptions options;
  options.userName = [](std::uint32_t uid) { return uid == 1000 ? "alice" : ""; };
  std::ostringstream listed;
  std::ostringstream err2;
  EXPECT_EQ(listVerb(store, options, now, {listed, err2}), 0);
  // The space after App1 matters: without it the pattern would also match App10 or App100.
  EXPECT_THAT(listed.str(), ::testing::ContainsRegex("org.example.App1 +blocked for alice +until"));
  EXPECT_THAT(listed.str(),
              ::testing::ContainsRegex("org.example.App500 +blocked for uid 1001 +until"));
  // App0 now runs twice, for everyone and for alice. Everyone's row has no "for" between "blocked"
  // and "until", which is how this pattern tells it from hers.
  EXPECT_THAT(listed.str(), ::testing::ContainsRegex("org.example.App0 +blocked +until"));

  options.operands = {"org.example.App0"};
  std::ostringstream unblocked;
  // No user is set in the options, so this one call has to end both of App0's blocks.
  EXPECT_EQ(unblockVerb(store, options, now, {unblocked, err2}), 0);
  EXPECT_EQ(unblocked.str(), "org.example.App0: unblocked\n");
  const auto list = FilterBlockList::fromVendorConfiguration(store.vendor);
  EXPECT_EQ(list.expiry()->count("org.example.App0"), 0u);
  EXPECT_EQ(list.forUser(1000)->count("org.example.App0"), 0u) << "the user's own ended too";
  // 500 less App0 leaves 499, so no other block of the user went with it.
  EXPECT_EQ(list.forUser(1000)->size(), 499u);
}

// A block of the administrator's policy is listed as such and not ended by unblock, root's
// included; the list's own block of the same application stays too, and others end as asked.
TEST(CompanionVerbs, APolicyBlockIsListedAndNotEnded) {
  MemoryStore store;
  const double now = testing::kTableNow;
  store.vendor = testing::vendorWith(
      {{"org.example.Editor", PlistValue(now + 60)}, {"org.example.Chat", PlistValue(now + 60)}});
  // Editor is in both the list and the policy, with the policy ending later, 7200 seconds on,
  // hence "2 hours left" below. Game is in the policy alone, and Old's policy end is already past.
  store.policy = {{"org.example.Editor", wallTimeFromSeconds(now + 7200)},
                  {"org.example.Game", wallTimeFromSeconds(now + 3600)},
                  {"org.example.Old", wallTimeFromSeconds(now - 60)}};
  const auto list = testing::runVerb(store, {"list"}, now);
  EXPECT_THAT(list.out, ::testing::ContainsRegex("org.example.Game +blocked +until"));
  EXPECT_THAT(list.out, ::testing::HasSubstr("(2 hours left); set by your administrator's policy"));
  EXPECT_THAT(list.out, ::testing::Not(::testing::HasSubstr("org.example.Old")));
  // Cuts out Chat's own line, so that the administrator's mark on another row cannot count against
  // it. Were Chat not listed, find would give npos and substr would throw, which fails the test
  // too.
  const auto chat = list.out.substr(list.out.find("org.example.Chat"));
  EXPECT_THAT(chat.substr(0, chat.find('\n')),
              ::testing::Not(::testing::HasSubstr("administrator")));
  EXPECT_THAT(testing::runVerb(store, {"list", "--json"}, now).out,
              ::testing::HasSubstr("\"managed\":true"));

  const auto before = store.vendor;
  const auto unblock =
      testing::runVerb(store, {"unblock", "org.example.Editor", "org.example.Game"}, now);
  EXPECT_EQ(unblock.status, kCtlFailed);
  EXPECT_THAT(unblock.err, ::testing::HasSubstr("org.example.Game is set by your administrator's "
                                                "policy, until "));
  EXPECT_THAT(unblock.err, ::testing::HasSubstr("only a change of the policy ends it"));
  EXPECT_EQ(store.vendor, before) << "the list's own block of a managed application stays";

  // Old's policy block ended 60 seconds ago, so it no longer stands in the way and the request
  // succeeds.
  const auto mixed =
      testing::runVerb(store, {"unblock", "org.example.Chat", "org.example.Old"}, now);
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_THAT(mixed.out, ::testing::HasSubstr("org.example.Chat: unblocked"));

  // One user's own block from the policy: listed as that user's and the policy's, not ended.
  store.policy = {{heldKey(1000u, "org.example.Reader"), wallTimeFromSeconds(now + 3600)}};
  // The policy's key is built from the uid and the id together, and the row has to show both apart
  // again.
  EXPECT_THAT(testing::runVerb(store, {"list"}, now).out,
              ::testing::ContainsRegex("org.example.Reader +blocked for uid 1000 +until"));
  const auto reader = testing::runVerb(store, {"unblock", "org.example.Reader"}, now);
  EXPECT_EQ(reader.status, kCtlFailed);
  EXPECT_THAT(reader.err,
              ::testing::HasSubstr("org.example.Reader is set by your administrator's"));
}

// Stands for the system's filter preferences: a configuration installed or not, saves that
// can be refused with the system's reason.
class FakeFilterPreferences final : public FilterPreferences {
 public:
  std::string name() const override { return "the filter configuration"; }
  Expected<PlistDictionary> loadVendorConfiguration() const override {
    // Only loading looks at installed, and only saving looks at refuseSave, so a test can fail one
    // without the other.
    if (!installed) return Failure{"no filter is installed; run: tey-filter-ctl install", 0};
    return vendor;
  }
  Expected<void> saveVendorConfiguration(const PlistDictionary& saved) override {
    // The refusal comes before the assignment, so a refused save leaves vendor as it was.
    if (refuseSave) return Failure{"permission denied by the system (code 5)", 0};
    vendor = saved;
    return {};
  }
  bool installed = true;
  bool refuseSave = false;
  PlistDictionary vendor;
};

// Owns the fake preferences together with the real store over them and forwards each call to that
// store, so a test can hand over one object and still reach the preferences to set failures or
// read vendor.
struct PreferencesStore final : BlockListStore {
  explicit PreferencesStore(const PlistDictionary& before) { preferences.vendor = before; }
  std::string name() const override { return store.name(); }
  Expected<PlistDictionary> read() const override { return store.read(); }
  Expected<void> edit(const VendorEdit& change) override { return store.edit(change); }
  // Must stay declared before store: members are built in this order, and store is constructed
  // from it.
  FakeFilterPreferences preferences;
  PreferencesBlockListStore store{preferences};
};

TEST(CompanionVerbs, TableOnTheSystemsFilterPreferences) {
  testing::runVerbTable(
      [](const PlistDictionary& before) { return std::make_unique<PreferencesStore>(before); });
}

TEST(CompanionVerbs, APreferencesFailureSaysTheSystemsReasonAndLosesNothing) {
  PreferencesStore store(
      testing::vendorWith({{"org.example.Editor", PlistValue(testing::kTableNow + 60)}}));
  const auto before = store.preferences.vendor;
  store.preferences.refuseSave = true;
  auto answer = testing::runVerb(store, {"unblock", "org.example.Editor"}, testing::kTableNow);
  EXPECT_EQ(answer.status, kCtlFailed);
  EXPECT_THAT(answer.err, ::testing::HasSubstr("not saved: permission denied by the system"));
  EXPECT_EQ(store.preferences.vendor, before);

  // refuseSave is still set, but list only reads, so the message has to come from the failed load.
  store.preferences.installed = false;
  answer = testing::runVerb(store, {"list"}, testing::kTableNow);
  EXPECT_EQ(answer.status, kCtlFailed);
  EXPECT_THAT(answer.err, ::testing::HasSubstr("run: tey-filter-ctl install"));
}

}  // namespace
}  // namespace tey
