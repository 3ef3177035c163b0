// Every verb of the command and of the filter's control socket, in one table: its name, where
// it runs, the options and operands it takes, what a caller must be allowed to have the filter
// run it, and the handler every platform shares. The command's parser, its help, the control
// protocol and the control server all read this table; nothing else spells a verb's name.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/time_source.h"
#include "companion/block_list_store.h"
#include "companion/verb_results.h"

namespace tey {

struct CtlOptions;
class CtlPlatform;

// What a shared verb runs with.
struct VerbContext {
  BlockListStore* store;  // for a verb that uses one
  const CtlOptions& options;
  WallTime now;
  // The command's platform; null where the filter runs the verb for a command.
  const CtlPlatform* platform = nullptr;
};

enum class Verb {
  help,
  block,
  unblock,
  list,
  status,
  apps,
  why,
  installed,
  schedule,
  profile,
  install,
  uninstall,
  events,
  blocks,
  usage,
};

// What a caller must be allowed before the filter runs a verb for it.
enum class Allowance {
  anyone,    // it changes nothing
  restrict,  // it adds or lengthens blocks, which only ever restricts
  relax,     // it ends blocks early, when one of them is running
};

// Options that only some verbs take.
enum VerbOption : unsigned {
  kOptionTime = 1u << 0,      // --for, --until
  kOptionProfile = 1u << 1,   // --team-id, --organization, --output
  kOptionName = 1u << 2,      // --name
  kOptionCalendar = 1u << 3,  // --on, --unit-dir
  kOptionWatch = 1u << 4,     // --watch
  kOptionForce = 1u << 5,     // --force
  kOptionWindow = 1u << 6,    // --window, which a schedule's service gives
  kOptionLocked = 1u << 7,    // --locked
  kOptionWhose = 1u << 8,     // --user, --everyone
  kOptionUsage = 1u << 9,     // --today, --week, --days, --app
};

enum class Operands {
  none,
  ids,      // one application ID or more
  onePid,   // one process id
  anyWords  // the verb reads them itself
};

// Where a verb is offered.
enum class VerbHome {
  everywhere,
  linux,
  macos,
  controlSocket,  // only over the filter's socket, never typed
};

// How the Linux command routes a verb while a filter may be running.
enum class FilterRoute {
  none,     // the filter is not asked
  answers,  // the running filter answers it (it is the block list's one writer)
  probed,   // answered here, but the filter is asked whether it runs, to say so when not
};

struct VerbSpec {
  Verb verb;
  std::string_view name;
  VerbHome home;
  unsigned options;
  Operands operands;
  Allowance allowance;
  FilterRoute route;
  // Whether the verb reads or writes the block list, so a store is made for it.
  bool usesStore;
  // The operation every platform shares; null where each platform has its own.
  Expected<VerbResult> (*shared)(const VerbContext& context);
  // Its lines in the help, each "  WORDS  what it does"; "" to leave it to another row.
  std::string_view usage;
};

// The platforms a command runs on; each one's help shows its own verbs.
enum class CommandPlatform { linux, macos };

std::span<const VerbSpec> verbTable();
const VerbSpec& verbSpec(Verb verb);
// The verb a person may type; nothing for an unknown word or a socket-only verb.
const VerbSpec* typedVerb(std::string_view name);
// The verb a request on the control socket may name; nothing for any other.
const VerbSpec* controlVerb(std::string_view name);

// An option given to a verb that does not take it, as the refusal says it.
std::optional<std::string> misplacedOption(const VerbSpec& spec, const CtlOptions& options);
// Operands the verb cannot take, as the refusal says it.
std::optional<std::string> operandsProblem(const VerbSpec& spec,
                                           const std::vector<std::string>& operands);

// Runs a shared verb: its operands checked, then its operation.
Expected<VerbResult> runSharedVerb(const VerbSpec& spec, BlockListStore* store,
                                   const CtlOptions& options, WallTime now,
                                   const CtlPlatform* platform = nullptr);
// The same, printed as the command prints it: the exit status.
struct CtlStreams;
int runSharedVerb(const VerbSpec& spec, BlockListStore* store, const CtlOptions& options,
                  WallTime now, CtlStreams io);

// The command's help on a platform, from the table: the verbs it offers there.
std::string verbUsage(CommandPlatform platform);

}  // namespace tey
