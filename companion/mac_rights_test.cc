/*
 * Runs the command through runCtl against an in-memory store, with the rights check hooked in
 * ahead of the verb, and looks at which right was asked for, what was printed and whether the list
 * changed. Mac ties this together: its run method builds a platform whose `before` step calls
 * checkRights for the caller's uid, and the verb goes on only when that returns nothing. Store and
 * authority belong to Mac, so blocks and recorded requests carry over from one run to the next
 * within a test. The last test reads the two right definitions directly.
 */
#include "companion/mac_rights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "companion/testing/fake_ctl_platform.h"
#include "companion/testing/verb_table.h"

namespace tey {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kTableNow;
using testing::MemoryStore;

// Both are nonzero because uid 0 is root, for whom no right is asked.
constexpr std::uint32_t kAlice = 501;
constexpr std::uint32_t kBob = 502;

// The system's database as a person answers its dialog.
struct FakeAuthority final : RightsAuthority {
  // The name is recorded before the answer is chosen, so `asked` holds refused requests as well as
  // granted ones.
  std::optional<std::string> refusal(const RightDefinition& right) override {
    asked.emplace_back(right.name);
    if (grant) return std::nullopt;
    return std::string("the administrator's name and password were not given");
  }
  std::vector<std::string> asked;
  bool grant = true;
};

// Forwards to one store the test keeps, as the command makes a store per run.
struct StoreView final : BlockListStore {
  explicit StoreView(MemoryStore& store) : store(store) {}
  std::string name() const override { return store.name(); }
  Expected<PlistDictionary> read() const override { return store.read(); }
  Expected<void> edit(const VendorEdit& change) override {
    // Counted before forwarding, so an edit that the store then fails counts too.
    ++edits;
    return store.edit(change);
  }
  // Not owned: the store must outlive the view. Mac's own member does, for the views that run
  // makes.
  MemoryStore& store;
  // Static because one run makes several views, one for the check and others through makeStore,
  // and a count kept in a view would go with it. A test that reads it sets it to 0 first.
  static inline int edits = 0;
};

struct Mac {
  MemoryStore store;
  FakeAuthority authority;
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();

  // The clock goes back to kTableNow on each call, so a block made for an hour by one run still
  // has its whole hour left in the next.
  testing::VerbAnswer run(std::uint32_t caller, const std::vector<std::string>& args) {
    clock->set(kTableNow);
    testing::FakeCtlPlatform platform;
    platform.kind = CommandPlatform::macos;
    platform.makeStore = [this](const CtlOptions&) { return std::make_unique<StoreView>(store); };
    platform.clock = clock;
    // An empty status lets the verb run. Any other ends the command with that exit status, and
    // checkRights has by then written its text to io.
    platform.before = [this, caller](const CtlOptions& options,
                                     CtlStreams io) -> std::optional<CtlAnswer> {
      const auto status =
          checkRights(options, caller, StoreView(store), authority, clock->now(), io);
      if (!status) return std::nullopt;
      return CtlAnswer{*status, std::nullopt, {}};
    };
    platform.uidOf = [](const std::string& name) -> std::optional<std::uint32_t> {
      if (name == "alice") return kAlice;
      if (name == "bob") return kBob;
      return std::nullopt;
    };
    platform.nameOf = [](std::uint32_t uid) { return "uid " + std::to_string(uid); };
    platform.runner = [caller] { return caller; };
    std::ostringstream out, err;
    const int status = runCtl(args, platform, {out, err});
    return {status, out.str(), err.str()};
  }
};

PlistDictionary running(std::vector<std::pair<std::string, PlistValue>> blocked) {
  return testing::vendorWith(std::move(blocked));
}

TEST(MacRights, WhichChangeAsksForWhichRight) {
  const struct {
    const char* name;
    std::uint32_t caller;
    std::vector<std::string> args;
    const char* right;  // "" when none is asked for
  } cases[] = {
      {"a person's own block", kAlice, {"block", "com.example.Game", "--for", "1h"}, ""},
      {"a locked block of one's own",
       kAlice,
       {"block", "com.example.Game", "--for", "1h", "--locked"},
       ""},
      {"one's own, named",
       kAlice,
       {"block", "com.example.Game", "--for", "1h", "--user", "alice"},
       ""},
      {"for everyone",
       kAlice,
       {"block", "com.example.Game", "--for", "1h", "--everyone"},
       "com.pelmo.tey.block-others"},
      {"for another user",
       kAlice,
       {"block", "com.example.Game", "--for", "1h", "--user", "bob"},
       "com.pelmo.tey.block-others"},
      {"ending a running block", kAlice, {"unblock", "com.example.Chat"}, "com.pelmo.tey.unblock"},
      {"ending several, one running",
       kAlice,
       {"unblock", "com.example.None", "com.example.Chat"},
       "com.pelmo.tey.unblock"},
      {"ending what does not run", kAlice, {"unblock", "com.example.None"}, ""},
      {"ending an ended block", kAlice, {"unblock", "com.example.Old"}, ""},
      {"ending a locked block: refused to all alike",
       kAlice,
       {"unblock", "com.example.Locked"},
       ""},
      {"root ends a block", 0, {"unblock", "com.example.Chat"}, ""},
      {"root blocks for everyone", 0, {"block", "com.example.Game", "--for", "1h"}, ""},
      {"a list", kAlice, {"list"}, ""},
  };
  // Each case gets its own Mac, on which Chat ends in 600 seconds, Old ended 600 seconds ago and
  // Locked runs for an hour.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    mac.store.vendor = running({{"com.example.Chat", PlistValue(kTableNow + 600)},
                                {"com.example.Old", PlistValue(kTableNow - 600)}});
    // A locked block: ending it is refused whoever asks.
    ASSERT_EQ(mac.run(0, {"block", "com.example.Locked", "--for", "1h", "--locked"}).status, 0);
    // The setup ran as root, which asks for no right, so whatever `asked` holds after this call
    // comes from the case itself.
    const auto answer = mac.run(c.caller, c.args);
    EXPECT_THAT(answer.status, ::testing::AnyOf(0, kCtlFailed)) << answer.err;  // not bad input
    // The exit status is left open here: a verb that asks for nothing may succeed, or be refused
    // to everyone as for the locked block, where a password would not help and so must not be
    // mentioned.
    if (*c.right == '\0') {
      EXPECT_THAT(mac.authority.asked, IsEmpty());
      EXPECT_THAT(answer.err, ::testing::Not(HasSubstr("administrator's name and password")));
    } else {
      // Exactly one request, also where the command names two applications: one dialog covers the
      // whole command.
      EXPECT_THAT(mac.authority.asked, ::testing::ElementsAre(c.right));
      // What it asks for and why, before the dialog.
      EXPECT_THAT(answer.err, HasSubstr("macOS asks for an administrator's name and password (the "
                                        "right " +
                                        std::string(c.right) + ")"));
      EXPECT_EQ(answer.status, 0) << answer.err;
    }
  }
}

TEST(MacRights, ARefusalChangesNothingAndSaysWhatAnAdministratorMayDo) {
  Mac mac;
  mac.store.vendor = running({{"com.example.Chat", PlistValue(kTableNow + 600)}});
  // A copy of the whole configuration, so the comparisons below notice a change to any key, not
  // only to Chat's block.
  const auto before = mac.store.vendor;
  mac.authority.grant = false;
  auto answer = mac.run(kAlice, {"unblock", "com.example.Chat"});
  EXPECT_EQ(answer.status, kCtlFailed);
  EXPECT_THAT(answer.err, HasSubstr("ending a block early is an administrator's call"));
  // The match begins with the last words of FakeAuthority's own reason, so it holds the reason,
  // the explanation and the command for an administrator together, in that order.
  EXPECT_THAT(answer.err, HasSubstr("not given (ending a block early is an administrator's call); "
                                    "an administrator may: sudo tey-filter-ctl unblock "
                                    "com.example.Chat"));
  EXPECT_EQ(mac.store.vendor, before);

  answer = mac.run(kAlice, {"block", "com.example.Game", "--for", "1h", "--everyone"});
  EXPECT_EQ(answer.status, kCtlFailed);
  EXPECT_THAT(answer.err, HasSubstr("a block for everyone is an administrator's call"));
  EXPECT_EQ(mac.store.vendor, before);

  // A person's own block needs nobody's leave.
  answer = mac.run(kAlice, {"block", "com.example.Game", "--for", "1h"});
  // The authority would still refuse at this point, so a status of 0 shows that the block went
  // through without its consent.
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_NE(mac.store.vendor, before);
}

// Allowed without a password because nothing of it ran, an unblock must not end a block that
// someone adds between the check and the save: it is answered from the check alone.
TEST(MacRights, AnUnblockOfNothingNeverTouchesTheStore) {
  Mac mac;
  mac.store.vendor = running({{"com.example.Chat", PlistValue(kTableNow + 600)}});
  // Earlier tests in the same process have added to this shared count.
  StoreView::edits = 0;
  // One letter more than the running block's ID, so the list has to be read for the suggestion,
  // yet nothing may be written.
  const auto answer = mac.run(kAlice, {"unblock", "com.example.Chatt"});
  EXPECT_EQ(answer.status, 0);
  EXPECT_THAT(answer.out, HasSubstr("com.example.Chatt: was not blocked; did you mean "
                                    "com.example.Chat?"));
  EXPECT_EQ(StoreView::edits, 0);
  EXPECT_THAT(mac.authority.asked, IsEmpty());
}

TEST(MacRights, BothRightsAreAnAdministratorsAndSayWhatTheyAreFor) {
  ASSERT_EQ(companionRights().size(), 2u);
  for (const auto& right : companionRights()) {
    EXPECT_EQ(right.rule, "authenticate-admin");
    EXPECT_THAT(std::string(right.prompt), HasSubstr("Tey Filter wants to"));
    // Compares addresses: the lookup returns the very element of companionRights(), not a copy of
    // it.
    EXPECT_EQ(companionRight(right.name), &right);
  }
  EXPECT_EQ(companionRight("com.pelmo.tey.other"), nullptr);
}

}  // namespace
}  // namespace tey
