/*
 * Exercises the control channel without a socket: lines are written and parsed back, callers are
 * weighed against the block list, and verbs run on a store in memory. Requests are mostly built by
 * position, in the struct's order of verb, ids, until, json, locked, so reordering ControlRequest
 * changes what these cases mean. Times are passed in as fixed moments or offsets from the table's
 * now. A request is settled for its caller before it is asked which action it needs, and where the
 * filter holds blocks longer than listed, the same held map goes to each function that must know
 * of it.
 */
#include "companion/control_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/plist_reader.h"
#include "common/testing/temp_dir.h"
#include "companion/testing/verb_table.h"

namespace tey {
namespace {

// Comparison covers the whole struct, so a field the writer drops or the parser puts elsewhere
// fails here even when the line parses.
TEST(ControlProtocol, RequestsRoundTripAndBadOnesAreRefused) {
  // The fourth value is json and the fifth locked: this one asks for JSON, while the locked
  // request below sets json false to reach the fifth.
  const ControlRequest block{
      Verb::block, {"org.example.A", "org.example.B"}, wallTimeFromSeconds(1.9e9), true};
  EXPECT_EQ(parseControlRequest(controlRequestLine(block)), Expected<ControlRequest>(block));
  const ControlRequest list{Verb::list, {}, std::nullopt, false};
  EXPECT_EQ(parseControlRequest(controlRequestLine(list)), Expected<ControlRequest>(list));
  const ControlRequest locked{
      Verb::block, {"org.example.A"}, wallTimeFromSeconds(1.9e9), false, true};
  EXPECT_EQ(parseControlRequest(controlRequestLine(locked)), Expected<ControlRequest>(locked));

  // One byte past the limit.
  const std::string tooLong(kMaxControlRequestBytes + 1, ' ');
  // A verb has to be named although the struct defaults to status. A block needs its end, an end
  // does not go with list nor a lock with unblock, ids must be an array of strings, and a number
  // does not pass for a boolean.
  for (const std::string& bad :
       {std::string("not json"), std::string("[1]"), std::string("{}"),
        std::string(R"({"verb":"rm"})"), std::string(R"({"verb":"block","ids":["a"]})"),
        std::string(R"({"verb":"list","until":5})"), std::string(R"({"verb":"block","until":"x"})"),
        std::string(R"({"verb":"unblock","ids":[1]})"), std::string(R"({"verb":"list","json":1})"),
        std::string(R"({"verb":"unblock","ids":"a"})"),
        std::string(R"({"verb":"unblock","ids":["a"],"locked":true})"),
        std::string(R"({"verb":"block","ids":["a"],"until":5,"locked":1})"), tooLong}) {
    EXPECT_FALSE(parseControlRequest(bad).ok()) << bad;
  }
  std::string many = R"({"verb":"unblock","ids":[)";
  // The loop includes kMaxControlIds itself, so it writes 257 entries, one over the limit of 256.
  // At four bytes or fewer each they take about 1 KB, far below the length limit, so it is not the
  // length that gets this refused.
  for (std::size_t i = 0; i <= kMaxControlIds; ++i) many += (i ? ",\"a\"" : "\"a\"");
  many += "]}";
  EXPECT_FALSE(parseControlRequest(many).ok());
}

TEST(ControlProtocol, RepliesRoundTrip) {
  // The newline and the quotes inside the texts have to come back unchanged although a reply is a
  // single line of JSON.
  const ControlReply reply{1, "a\n", "tey-filter-ctl: \"x\" is not\n"};
  EXPECT_EQ(parseControlReply(controlReplyLine(reply)), reply);
  // A status of the wrong type gives no reply at all; falling back to the default 0 would read as
  // success.
  EXPECT_EQ(parseControlReply("{\"status\":\"0\",\"out\":\"\",\"err\":\"\"}"), std::nullopt);
  EXPECT_EQ(parseControlReply("garbage"), std::nullopt);
}

// A block of one's own only restricts oneself; one for another user or for everyone needs an
// administrator, as does ending anyone's running block early; the rest changes nothing.
// A part line carries a piece of the output and is told apart from the reply line that ends
// the answer.
TEST(ControlProtocol, PartsOfALongAnswerAreToldApartFromItsReply) {
  // An empty piece is still a part, distinct from nothing; the others carry a newline, a two-byte
  // UTF-8 letter, a quote and a backslash, which must survive the escaping.
  for (const std::string piece : {"", "org.example.A  blocked until ...\n", "\xC3\xA9\"\\"}) {
    const auto line = controlReplyPartLine(piece);
    EXPECT_EQ(line.back(), '\n');
    // Messages are told apart by their line ends, so a raw newline from the piece would cut the
    // message in two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_EQ(parseControlReplyPart(line.substr(0, line.size() - 1)), piece);
    // A reader can try either parser on a line: neither takes the other's.
    EXPECT_FALSE(parseControlReply(line.substr(0, line.size() - 1)));
  }
  const auto reply = controlReplyLine({0, "out", ""});
  EXPECT_FALSE(parseControlReplyPart(reply.substr(0, reply.size() - 1)));
  // A part holds text and nothing beside it; with a status added the line is neither a part nor
  // guessed to be one.
  for (const char* other : {R"({"part":1})", R"({"part":"x","status":0})", "part", "[]"}) {
    EXPECT_FALSE(parseControlReplyPart(other)) << other;
  }
}

TEST(ControlProtocol, WhatEachRequestNeeds) {
  // At the moment used here, 1000, On runs until 2000, Ended stopped at 500, and Bobs runs only as
  // user 1001's own block.
  const FilterBlockList blocks({{"org.example.On", 2000.0}, {"org.example.Ended", 500.0}}, false,
                               {{1001, {{"org.example.Bobs", 2000.0}}}});
  const double now = 1000;
  const auto until = wallTimeFromSeconds(3000);
  struct Case {
    const char* name;
    ControlRequest request;
    std::uint32_t caller;
    std::optional<std::string_view> action;
  };
  // Asked by 1000 this restricts someone else; asked by 1001 the very same request is a block of
  // one's own. The caller's uid makes the difference, not the presence of a user.
  ControlRequest forBob{Verb::block, {"org.example.New"}, until, false};
  forBob.user = 1001;
  ControlRequest forEveryone{Verb::block, {"org.example.New"}, until, false};
  forEveryone.everyone = true;
  // One running ID among several is enough to need the unblock action, and a person's own block
  // needs it too. Root gets an action named like anyone else, so actionNeeded itself makes no
  // exception for uid 0.
  const Case cases[] = {
      {"a person's own block",
       {Verb::block, {"org.example.New"}, until, false},
       1000,
       kBlockAction},
      {"longer, their own", {Verb::block, {"org.example.On"}, until, false}, 1000, kBlockAction},
      {"for another user", forBob, 1000, kBlockOthersAction},
      {"the user's own, asked for by name", forBob, 1001, kBlockAction},
      {"for everyone", forEveryone, 1000, kBlockOthersAction},
      {"root, for everyone",
       {Verb::block, {"org.example.New"}, until, false},
       0,
       kBlockOthersAction},
      {"ending a running block",
       {Verb::unblock, {"org.example.Off", "org.example.On"}, {}},
       1000,
       kUnblockAction},
      {"ending a user's own", {Verb::unblock, {"org.example.Bobs"}, {}}, 1001, kUnblockAction},
      {"ending an ended block", {Verb::unblock, {"org.example.Ended"}, {}}, 1000, std::nullopt},
      {"ending no block", {Verb::unblock, {"org.example.Off"}, {}}, 1000, std::nullopt},
      {"list", {Verb::list, {}, {}}, 1000, std::nullopt},
      {"status", {Verb::status, {}, {}}, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = c.request;
    // Settling comes first because an empty user means everyone afterwards: unsettled, a person's
    // plain block would look like one for everybody. It changes the request, hence the copy of the
    // const case.
    settleWhose(request, c.caller);
    EXPECT_EQ(actionNeeded(request, c.caller, blocks, wallTimeFromSeconds(now)), c.action);
  }
}

// Whose block a request makes once its caller is known, and what the wire carries of it.
TEST(ControlProtocol, WhoseBlockARequestMakes) {
  const auto until = wallTimeFromSeconds(3000);
  ControlRequest own{Verb::block, {"a.b"}, until, false};
  settleWhose(own, 1000);
  // Neither user nor everyone was given, so the caller's uid is filled in.
  EXPECT_EQ(own.user, 1000u);
  ControlRequest root{Verb::block, {"a.b"}, until, false};
  settleWhose(root, 0);
  // For root the same plain request stays without a user, which from here on means everyone.
  EXPECT_EQ(root.user, std::nullopt);
  ControlRequest everyone{Verb::block, {"a.b"}, until, false};
  everyone.everyone = true;
  EXPECT_EQ(parseControlRequest(controlRequestLine(everyone)), Expected<ControlRequest>(everyone));
  settleWhose(everyone, 1000);
  EXPECT_EQ(everyone.user, std::nullopt);
  // The flag is cleared once it has done its work, so that later code has user alone to look at.
  EXPECT_FALSE(everyone.everyone);
  ControlRequest named{Verb::block, {"a.b"}, until, false};
  named.user = 1001;
  EXPECT_EQ(parseControlRequest(controlRequestLine(named)), Expected<ControlRequest>(named));
  settleWhose(named, 1000);
  // A named user outlasts settling; the caller's uid does not replace it.
  EXPECT_EQ(named.user, 1001u);
  // On the wire a user is a number, not a name, and neither 0 nor a negative one. 4294967295 is
  // refused although it fits std::uint32_t. user and everyone exclude each other, and outside a
  // block neither is taken.
  for (const std::string bad :
       {R"({"verb":"block","ids":["a"],"until":5,"user":0})",
        R"({"verb":"block","ids":["a"],"until":5,"user":"alice"})",
        R"({"verb":"block","ids":["a"],"until":5,"user":-3})",
        R"({"verb":"block","ids":["a"],"until":5,"user":4294967295})",
        R"({"verb":"block","ids":["a"],"until":5,"user":7,"everyone":true})",
        R"({"verb":"unblock","ids":["a"],"user":7})", R"({"verb":"list","everyone":true})"}) {
    EXPECT_FALSE(parseControlRequest(bad).ok()) << bad;
  }
}

// Answered as the verb would answer it, and the store left alone.
TEST(ControlProtocol, AnUnblockOfNothingTouchesNothing) {
  // The function is given a list and no store, so it has nothing to write to; each ID gets its own
  // line, in the order asked.
  EXPECT_EQ(answerUnblockOfNothing({Verb::unblock, {"org.example.A", "b"}, std::nullopt, false},
                                   FilterBlockList::empty(), wallTimeFromSeconds(0)),
            (ControlReply{0, "org.example.A: was not blocked\nb: was not blocked\n", ""}));
  EXPECT_EQ(answerUnblockOfNothing({Verb::unblock, {"org.example.A"}, std::nullopt, true},
                                   FilterBlockList::empty(), wallTimeFromSeconds(0))
                .out,
            "[{\"id\":\"org.example.A\",\"wasBlocked\":false}]\n");
  // IDs are checked on this path as well: a malformed one exits with 2 instead of being reported
  // as not blocked.
  EXPECT_EQ(answerUnblockOfNothing({Verb::unblock, {"bad id"}, std::nullopt, false},
                                   FilterBlockList::empty(), wallTimeFromSeconds(0))
                .status,
            2);
}

// A refusal says why only some may, and the command that would do it as root, in the request's
// own words, each quoted for the shell where it needs to be.
TEST(ControlProtocol, ARefusalSaysWhatToDoInstead) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const WallTime until = wallTimeFromSeconds(1798137000);  // 2026-12-24 18:30 UTC
  // The end is printed in local time, so the expected text depends on TZ being UTC. firefox-esr
  // stays bare, a$b is quoted because the shell would expand $b, and the moment is quoted for its
  // space.
  EXPECT_EQ(refusalAdvice({Verb::block, {"firefox-esr", "a$b"}, until, false}),
            " (only the person at this computer's desktop may block without a password, not a "
            "login over ssh or a timer outside the desktop session); as root: sudo "
            "tey-filter-ctl block firefox-esr 'a$b' --until '2026-12-24 18:30'");
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
  // and the word reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(refusalAdvice({Verb::unblock, {"it's"}, std::nullopt, false}),
            " (ending a block early is an administrator's call); an administrator may: sudo "
            "tey-filter-ctl unblock 'it'\\''s'");
  // Listing needs no permission, so there is nothing to advise.
  EXPECT_EQ(refusalAdvice({Verb::list, {}, std::nullopt, false}), "");
}

// An ID that is not blocked, but a slip of one that is, gets the running one suggested; an
// ended block is not suggested.
TEST(ControlProtocol, AnUnblockOfAMistypedIdSuggestsTheBlockedOne) {
  // The mistyped ID lacks one letter of firefox-esr, which runs until 2000. firefox-esc is spelled
  // almost the same but ended at 500, before the now of 1000.
  const FilterBlockList blocks({{"firefox-esr", 2000.0}, {"firefox-esc", 500.0}});
  const WallTime now = wallTimeFromSeconds(1000);
  EXPECT_EQ(
      answerUnblockOfNothing({Verb::unblock, {"firefx-esr"}, std::nullopt, false}, blocks, now).out,
      "firefx-esr: was not blocked; did you mean firefox-esr?\n");
  EXPECT_EQ(
      answerUnblockOfNothing({Verb::unblock, {"firefx-esr"}, std::nullopt, true}, blocks, now).out,
      "[{\"id\":\"firefx-esr\",\"wasBlocked\":false,\"didYouMean\":[\"firefox-esr\"]}]\n");
  // An ID unlike the running one gets the plain answer, without a suggestion.
  EXPECT_EQ(
      answerUnblockOfNothing({Verb::unblock, {"chromium"}, std::nullopt, false}, blocks, now).out,
      "chromium: was not blocked\n");
}

// After the clock was set forward the filter holds blocks past their listed ends: such a block
// still runs (ending it early needs the right to), its lock is held with it (root is refused,
// exit 1, and nothing changes), and an edit of anything else keeps it in the list.
TEST(ControlProtocol, ABlockHeldPastItsListedEndRunsOnWithItsLock) {
  const double now = testing::kTableNow;
  // std::to_string on a double would write decimals, which do not belong in an <integer> element;
  // the cast leaves whole seconds.
  const auto at = [](double seconds) { return std::to_string(static_cast<long long>(seconds)); };
  // Both listed to end a minute ago, by the clock set forward; the filter holds them an hour.
  const auto parsed = parsePropertyList(testing::xmlPlist(
      "<dict><key>blocked</key><dict><key>org.example.Locked</key><integer>" + at(now - 60) +
      "</integer><key>org.example.Free</key><integer>" + at(now - 60) +
      "</integer></dict><key>locked</key><dict><key>org.example.Locked</key><integer>" +
      at(now - 60) + "</integer></dict></dict>"));
  // Stops the test here on a parse failure, since parsed is dereferenced next.
  ASSERT_TRUE(parsed);
  testing::MemoryStore store;
  store.vendor = std::get<PlistDictionary>(parsed->value);
  // The listed end is now - 60, and an hour after it is now + 3540.
  const std::map<std::string, WallTime> held = {
      {"org.example.Locked", wallTimeFromSeconds(now + 3540)},
      {"org.example.Free", wallTimeFromSeconds(now + 3540)}};
  const WallTime wall = wallTimeFromSeconds(now);
  const auto blocks = FilterBlockList::fromVendorConfiguration(store.vendor);
  const ControlRequest unlockLocked{Verb::unblock, {"org.example.Locked"}, std::nullopt, false};
  const ControlRequest unblockFree{Verb::unblock, {"org.example.Free"}, std::nullopt, false};

  // By the list alone the block ended a minute ago, so nothing would be asked; only the held ends
  // show that there is something to end.
  EXPECT_EQ(actionNeeded(unlockLocked, 0, blocks, wall), std::nullopt) << "by the list alone";
  EXPECT_EQ(actionNeeded(unlockLocked, 0, blocks, wall, held), kUnblockAction);
  // The lock's listed end has passed too, so without the held ends the block does not count as
  // locked. The empty argument in the next calls is the policy's managed blocks.
  EXPECT_FALSE(endsOnlyLockedBlocks(unlockLocked, store.vendor, wall));
  EXPECT_TRUE(endsOnlyLockedBlocks(unlockLocked, store.vendor, wall, {}, held));
  EXPECT_FALSE(endsOnlyLockedBlocks(unblockFree, store.vendor, wall, {}, held));

  // A copy, to compare the whole configuration after the refusal.
  const auto before = store.vendor;
  auto reply = answerControlRequest(store, unlockLocked, wall, held);
  EXPECT_EQ(reply.status, 1) << reply.out;
  EXPECT_THAT(reply.err, ::testing::HasSubstr("org.example.Locked is locked and held until"));
  EXPECT_THAT(reply.err, ::testing::HasSubstr("the clock was set forward"));
  // The refusal must not come with the answer for an ID that is not blocked, which the listed end
  // alone would suggest.
  EXPECT_THAT(reply.out, ::testing::Not(::testing::HasSubstr("was not blocked")));
  EXPECT_TRUE(store.vendor == before) << "nothing changed";

  // An edit of another block keeps both held blocks, and the lock, in the list.
  reply = answerControlRequest(
      store, {Verb::block, {"org.example.Other"}, wall + WallDuration(600), false}, wall, held);
  EXPECT_EQ(reply.status, 0) << reply.err;
  // Read again from the store, because blocks was taken before the edit.
  const auto kept = FilterBlockList::fromVendorConfiguration(store.vendor);
  EXPECT_EQ(kept.expiry()->count("org.example.Locked"), 1u);
  EXPECT_EQ(kept.expiry()->count("org.example.Free"), 1u);
  // The held ends alone do not make a lock, so this also shows that the edit left the lock in the
  // configuration.
  EXPECT_TRUE(endsOnlyLockedBlocks(unlockLocked, store.vendor, wall, {}, held));

  // Held but not locked: root's unblock ends it, and says so.
  reply = answerControlRequest(store, unblockFree, wall, held);
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, "org.example.Free: unblocked\n");
  // The reply's word is not enough: the entry has to be gone from the stored list.
  EXPECT_EQ(
      FilterBlockList::fromVendorConfiguration(store.vendor).expiry()->count("org.example.Free"),
      0u);
}

TEST(ControlProtocol, RequestsRunTheVerbs) {
  // One store serves the whole test, so each step builds on the one before.
  testing::MemoryStore store;
  const WallTime now = wallTimeFromSeconds(testing::kTableNow);
  auto reply = answerControlRequest(
      store, {Verb::block, {"org.example.A"}, now + WallDuration(3600), false}, now);
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_NE(reply.out.find("org.example.A: blocked until"), std::string::npos);
  // 11 * 366 is 4026 days ahead, too far for a block: exit status 2. The block made before it
  // stays, and the list below still shows it.
  reply = answerControlRequest(
      store, {Verb::block, {"org.example.A"}, now + WallDuration(11 * 366 * 86400.0), false}, now);
  EXPECT_EQ(reply.status, 2);
  reply = answerControlRequest(store, {Verb::list, {}, std::nullopt, true}, now);
  EXPECT_EQ(reply.status, 0);
  EXPECT_NE(reply.out.find("\"id\":\"org.example.A\""), std::string::npos);
  reply = answerControlRequest(store, {Verb::unblock, {"org.example.A"}, std::nullopt, false}, now);
  EXPECT_EQ(reply.out, "org.example.A: unblocked\n");
  reply = answerControlRequest(store, {Verb::unblock, {"bad id"}, std::nullopt, false}, now);
  EXPECT_EQ(reply.status, 2);
  EXPECT_NE(reply.err.find("is not an application ID"), std::string::npos);
}

// What a user is shown of the configuration: everyone's blocks and locks, and of the users'
// own only theirs; every other key as it is.
TEST(ControlProtocol, AUserSeesNoOtherUsersOwnBlocks) {
  // Builds a dictionary of dictionaries: for "1000" it holds the key 1000 with org.example.1000
  // and an end inside.
  const auto users = [](std::initializer_list<const char*> uids) {
    PlistDictionary dictionary;
    for (const char* uid : uids) {
      PlistDictionary own;
      own.entries.emplace_back(std::string("org.example.") + uid, PlistValue(4102444800));
      dictionary.entries.emplace_back(std::string(uid), PlistValue(std::move(own)));
    }
    return PlistValue(std::move(dictionary));
  };
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("blocked"), users({"everyone"}));
  vendor.entries.emplace_back(std::string("blockedForUsers"), users({"1000", "1001"}));
  // 10010 begins with 1001, so a match by prefix would show this user another's lock; uids have to
  // match whole.
  vendor.entries.emplace_back(std::string("lockedForUsers"), users({"1001", "10010"}));
  vendor.entries.emplace_back(std::string("other"), PlistValue("kept"));
  // A plist key may be an integer here, and such an entry has to pass through like the rest.
  vendor.entries.emplace_back(std::int64_t{7}, PlistValue("kept"));

  PlistDictionary expected;
  expected.entries.emplace_back(std::string("blocked"), users({"everyone"}));
  expected.entries.emplace_back(std::string("blockedForUsers"), users({"1001"}));
  expected.entries.emplace_back(std::string("lockedForUsers"), users({"1001"}));
  expected.entries.emplace_back(std::string("other"), PlistValue("kept"));
  expected.entries.emplace_back(std::int64_t{7}, PlistValue("kept"));
  EXPECT_EQ(seenBy(vendor, 1001), expected);

  PlistDictionary broken;
  // A value that is no dictionary cannot be sorted by user, so the viewer gets an empty dictionary
  // in its place, not the raw value.
  broken.entries.emplace_back(std::string("blockedForUsers"), PlistValue("not a dictionary"));
  PlistDictionary none;
  none.entries.emplace_back(std::string("blockedForUsers"), PlistValue(PlistDictionary{}));
  EXPECT_EQ(seenBy(broken, 1001), none);
}

}  // namespace
}  // namespace tey
