/*
 * Keeps the verb cases as data and runs them against a store that the caller's factory makes. For
 * each case runVerbTable builds a store from the starting dictionary, reads it, runs the words
 * through runVerb and compares status, output and what the store holds afterwards. runVerb parses
 * the words as a command line and catches both streams in strings. The time is passed in, so the
 * expected ends are exact numbers.
 */
#include "companion/testing/verb_table.h"

#include <gmock/gmock.h>

#include "blocklist/block_list_edit.h"

namespace tey::testing {

// Puts the IDs and their ends under "blocked". Unless withNote is false it adds a "note" key,
// which stands for foreign data that an edit has to leave in place.
PlistDictionary vendorWith(std::vector<std::pair<std::string, PlistValue>> blocked, bool withNote) {
  PlistDictionary list;
  for (auto& [id, end] : blocked) list.entries.emplace_back(id, std::move(end));
  PlistDictionary vendor;
  if (withNote) vendor.entries.emplace_back(std::string("note"), PlistValue("kept"));
  vendor.entries.emplace_back(std::string("blocked"), PlistValue(std::move(list)));
  return vendor;
}

// The last member of a row has three meanings: no value says the store must be unchanged, an empty
// vector says no block may remain, and a filled one names the exact entries and ends.
std::vector<VerbCase> verbTable() {
  const double now = kTableNow;
  // Ends 3600 seconds from now: a request for 30m (1800) falls short and keeps it, while one for
  // 1d (86400) extends it.
  const auto one = vendorWith({{"org.example.Editor", PlistValue(now + 3600)}});
  // Here "blocked" is a string instead of a dictionary. The words of the command are fine, so the
  // case expects kCtlFailed and not kCtlBadInput.
  PlistDictionary notADictionary;
  notADictionary.entries.emplace_back(std::string("blocked"), PlistValue("everything"));
  return {
      {"a new block",
       {},
       {"block", "org.example.Chat", "--for", "2h"},
       0,
       "org.example.Chat: blocked until",
       std::vector<std::pair<std::string, double>>{{"org.example.Chat", now + 7200}}},
      {"a shorter block is kept",
       one,
       {"block", "org.example.Editor", "--for", "30m"},
       0,
       "a block is never shortened",
       std::nullopt},
      {"a longer block extends",
       one,
       {"--json", "block", "org.example.Editor", "--for", "1d"},
       0,
       "\"outcome\":\"extended\"",
       std::vector<std::pair<std::string, double>>{{"org.example.Editor", now + 86400}}},
      {"ended blocks are pruned by any edit",
       vendorWith({{"org.example.Old", PlistValue(now - 1)},
                   {"org.example.Editor", PlistValue(now + 3600)}}),
       {"unblock", "org.example.Other"},
       0,
       "org.example.Other: was not blocked",
       std::vector<std::pair<std::string, double>>{{"org.example.Editor", now + 3600}}},
      {"unblock ends a block",
       one,
       {"unblock", "org.example.Editor"},
       0,
       "org.example.Editor: unblocked",
       std::vector<std::pair<std::string, double>>{}},
      {"an ID with a space",
       one,
       {"block", "org example", "--for", "1h"},
       kCtlBadInput,
       "",
       std::nullopt},
      {"the blocker's own ID",
       one,
       {"block", "com.pelmo.tey.filter", "--for", "1h"},
       kCtlBadInput,
       "",
       std::nullopt},
      {"no duration", one, {"block", "org.example.Chat"}, kCtlBadInput, "", std::nullopt},
      {"a bad duration",
       one,
       {"block", "org.example.Chat", "--for", "2x"},
       kCtlBadInput,
       "",
       std::nullopt},
      {"no ID", one, {"unblock"}, kCtlBadInput, "", std::nullopt},
      {"a list it cannot edit without loss",
       notADictionary,
       {"block", "org.example.Chat", "--for", "1h"},
       kCtlFailed,
       "",
       std::nullopt},
      {"list, soonest end first, ended ones left out",
       vendorWith({{"org.example.Late", PlistValue(now + 7200)},
                   {"org.example.Ended", PlistValue(now - 5)},
                   {"org.example.Soon", PlistValue(now + 60)}}),
       {"--json", "list"},
       0,
       "[{\"id\":\"org.example.Soon\",\"until\":1800000060.0,",
       std::nullopt},
      {"list of nothing", {}, {"list"}, 0, "No application is blocked.", std::nullopt},
      {"list takes no operands", one, {"list", "x"}, kCtlBadInput, "", std::nullopt},
  };
}

// A parse failure comes back as kCtlBadInput with the parser's message in err, so callers check it
// like a refusal by the verb.
VerbAnswer runVerb(BlockListStore& store, const std::vector<std::string>& args, double now) {
  const WallTime at = wallTimeFromSeconds(now);
  const auto parsed = parseCtlOptions(args);
  if (!parsed) return {kCtlBadInput, "", parsed.failure().what};
  const auto& options = *parsed;
  std::ostringstream out;
  std::ostringstream err;
  const CtlStreams io{out, err};
  // Only shared verbs that use a store are run; anything else gives kCtlBadInput with both texts
  // empty.
  const int status = options.verb && options.verb->usesStore && options.verb->shared
                         ? runSharedVerb(*options.verb, &store, options, at, io)
                         : kCtlBadInput;
  return {status, out.str(), err.str()};
}

void runVerbTable(
    const std::function<std::unique_ptr<BlockListStore>(const PlistDictionary&)>& make) {
  for (const auto& c : verbTable()) {
    SCOPED_TRACE(c.name);
    auto store = make(c.before);
    // Unchanged is judged against what the store itself read back, not against c.before.
    const auto before = store->read().value();
    const auto answer = runVerb(*store, c.args, kTableNow);
    EXPECT_EQ(answer.status, c.status) << answer.err;
    if (c.status != 0) {
      EXPECT_FALSE(answer.err.empty()) << "a refusal says why";
    }
    if (!c.out.empty()) {
      EXPECT_THAT(answer.out, ::testing::HasSubstr(c.out));
    }
    const auto after = store->read().value();
    if (!c.after) {
      EXPECT_EQ(after, before) << "the store is untouched";
      continue;
    }
    // The comparison covers order as well as ends. The ends are whole seconds, which a double
    // holds exactly.
    std::vector<std::pair<std::string, double>> entries;
    for (const auto& [id, end] : blockedEntries(after)) {
      entries.emplace_back(id, secondsSince1970(end));
    }
    EXPECT_EQ(entries, *c.after);
    // Keys the companion does not know stay as they were.
    EXPECT_EQ(after.find("note") != nullptr, before.find("note") != nullptr);
  }
}

}  // namespace tey::testing
