/*
 * Holds the verb table to its rules through the public functions that read it. The first test
 * walks the rows and looks each one up by value, by typed word and by socket name. The second cuts
 * the first word out of the help's lines, and the third compares the exact refusals of
 * parseCtlOptions and operandsProblem. The expected sets and messages are spelled out here, so
 * adding or moving a verb or rewording a refusal can mean changing them too.
 */
#include "companion/verbs.h"

#include <gtest/gtest.h>

#include <set>

#include "companion/ctl_options.h"

namespace tey {
namespace {

// Every verb has one row, the help names every verb a person may type, and only the verbs the
// filter answers reach its socket.
TEST(VerbTable, EachVerbHasOneRowAndItsPlace) {
  std::set<Verb> seen;
  std::set<std::string_view> names;
  for (const auto& spec : verbTable()) {
    EXPECT_TRUE(seen.insert(spec.verb).second) << spec.name;
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    // Addresses are compared, so the lookup must hand back the table's own row and not an equal
    // copy.
    EXPECT_EQ(&verbSpec(spec.verb), &spec);
    const bool typed = spec.home != VerbHome::controlSocket;
    // Checks both directions: a verb a person may type must be found as this very row, and a
    // controlSocket one must not be.
    EXPECT_EQ(typedVerb(spec.name) == &spec, typed) << spec.name;
  }
  std::set<std::string_view> overSocket;
  for (const auto& spec : verbTable()) {
    if (controlVerb(spec.name)) overSocket.insert(spec.name);
  }
  EXPECT_EQ(overSocket, (std::set<std::string_view>{"block", "unblock", "list", "status", "events",
                                                    "blocks", "usage"}));
  EXPECT_EQ(typedVerb("frob"), nullptr);
  EXPECT_EQ(controlVerb("why"), nullptr);
}

// Each platform's help names every verb it offers there, and none it does not.
TEST(VerbTable, EachPlatformsHelpShowsItsOwnVerbs) {
  const auto lines = [](CommandPlatform platform) {
    std::set<std::string> verbs;
    const std::string text = verbUsage(platform);
    // Finds a newline with two spaces, then takes the word up to the next space or newline: "\n
    // block ID" gives "block". On a line indented deeper the next character is itself a space, so
    // end equals at and nothing is added. A verb with several lines counts once.
    for (std::size_t at = 0; (at = text.find("\n  ", at)) != std::string::npos;) {
      at += 3;
      const auto end = text.find_first_of(" \n", at);
      if (end > at) verbs.insert(text.substr(at, end - at));  // not a continuation
    }
    return verbs;
  };
  // "--version" is no verb, but its help line has the same shape, so the lambda collects it too.
  EXPECT_EQ(lines(CommandPlatform::linux),
            (std::set<std::string>{"block", "unblock", "list", "apps", "installed", "schedule",
                                   "why", "status", "profile", "usage", "--version"}));
  EXPECT_EQ(lines(CommandPlatform::macos),
            (std::set<std::string>{"block", "unblock", "list", "installed", "why", "status",
                                   "install", "profile", "--version"}));
  for (const auto platform : {CommandPlatform::linux, CommandPlatform::macos}) {
    EXPECT_EQ(verbUsage(platform).find("(Linux)"), std::string::npos);
    EXPECT_EQ(verbUsage(platform).find("(macOS)"), std::string::npos);
    EXPECT_NE(verbUsage(platform).find("write a configuration profile"), std::string::npos);
  }
}

// The parser takes an option only with a verb that takes it, and says which ones do.
TEST(VerbTable, OptionsAndOperandsBelongToTheirVerbs) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;  // the parser's refusal
  };
  const Case cases[] = {
      {{"block", "a.b", "--for", "1h"}, std::nullopt},
      {{"unblock", "a.b", "--for", "1h"},
       "--for and --until belong to block, schedule and profile"},
      {{"list", "--watch"}, "--watch belongs to apps"},
      {{"apps", "--force"}, "--force belongs to block and schedule"},
      {{"block", "a.b", "--team-id", "X"},
       "--team-id, --organization and --output belong to profile"},
      {{"list", "--name", "x"}, "--name belongs to schedule and profile"},
      {{"why", "--on", "daily"}, "--on and --unit-dir belong to schedule"},
      {{"frob", "--for", "1h"}, std::nullopt},  // an unknown word is the command's to refuse
  };
  for (const auto& c : cases) {
    const auto parsed = parseCtlOptions(c.args);
    // Acceptance becomes an empty optional, so one comparison checks both whether the parser
    // refused and its exact words.
    EXPECT_EQ(parsed ? std::nullopt : std::optional(parsed.failure().what), c.refusal) << c.args[0];
  }

  struct Operand {
    Verb verb;
    std::vector<std::string> operands;
    std::optional<std::string> problem;
  };
  const Operand operands[] = {
      {Verb::list, {}, std::nullopt},
      {Verb::list, {"x"}, "list takes no operands"},
      {Verb::block, {}, "name at least one application ID"},
      {Verb::unblock,
       {"a b"},
       "\"a b\" is not an application ID (no spaces or control "
       "characters, at most 255 bytes)"},
      {Verb::why, {"1", "2"}, "why takes one process id"},
      {Verb::why, {"0"}, "\"0\" is not a process id"},
      {Verb::why, {"4242"}, std::nullopt},
      {Verb::installed, {"fire", "fox"}, std::nullopt},
  };
  for (const auto& c : operands) {
    EXPECT_EQ(operandsProblem(verbSpec(c.verb), c.operands), c.problem) << verbSpec(c.verb).name;
  }
}

}  // namespace
}  // namespace tey
