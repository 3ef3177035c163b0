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
    EXPECT_EQ(&verbSpec(spec.verb), &spec);
    const bool typed = spec.home != VerbHome::controlSocket;
    EXPECT_EQ(typedVerb(spec.name) == &spec, typed) << spec.name;
    if (typed && spec.verb != Verb::help && spec.verb != Verb::uninstall) {
      EXPECT_NE(verbUsage().find(std::string(spec.name)), std::string::npos) << spec.name;
    }
  }
  std::set<std::string_view> overSocket;
  for (const auto& spec : verbTable()) {
    if (controlVerb(spec.name)) overSocket.insert(spec.name);
  }
  EXPECT_EQ(overSocket,
            (std::set<std::string_view>{"block", "unblock", "list", "status", "events"}));
  EXPECT_EQ(typedVerb("frob"), nullptr);
  EXPECT_EQ(controlVerb("why"), nullptr);
}

// The parser takes an option only with a verb that takes it, and says which ones do.
TEST(VerbTable, OptionsAndOperandsBelongToTheirVerbs) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> refusal;  // BadInput from the parser
  };
  const Case cases[] = {
      {{"block", "a.b", "--for", "1h"}, std::nullopt},
      {{"unblock", "a.b", "--for", "1h"},
       "--for and --until belong to block, schedule and profile"},
      {{"list", "--watch"}, "--watch belongs to apps"},
      {{"apps", "--force"}, "--force belongs to block and schedule"},
      {{"block", "a.b", "--team-id", "X"}, "--team-id and --output belong to profile"},
      {{"list", "--name", "x"}, "--name belongs to schedule and profile"},
      {{"why", "--on", "daily"}, "--on and --unit-dir belong to schedule"},
      {{"frob", "--for", "1h"}, std::nullopt},  // an unknown word is the command's to refuse
  };
  for (const auto& c : cases) {
    const auto parsed = parseCtlOptions(c.args);
    const auto* bad = std::get_if<BadInput>(&parsed);
    EXPECT_EQ(bad ? std::optional(bad->message) : std::nullopt, c.refusal) << c.args[0];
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
