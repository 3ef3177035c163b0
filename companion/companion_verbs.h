// The companion's verbs on the block list, the same on every platform: block (a block only
// ever gets longer), unblock and list, answered as text for people or JSON for scripts. Where
// the list lives is the store's business.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "blocklist/filter_block_list.h"
#include "common/plist_value.h"
#include "common/time_source.h"
#include "companion/block_list_store.h"
#include "companion/ctl_options.h"

namespace tey {

inline constexpr int kCtlFailed = 1;
inline constexpr int kCtlBadInput = 2;

// Where a verb writes: answers to out, refusals and failures to err. Each returns the exit
// status: 0 done, kCtlFailed, kCtlBadInput.
struct CtlStreams {
  std::ostream& out;
  std::ostream& err;
};

int blockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);
int unblockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);
// What unblock says of each ID: whether a block of it was ended, and for one that was not, the
// running blocks it may be a slip of. locked: those refused as locked, with the lock's end (in
// JSON; the text refusal is the caller's, on standard error).
void reportUnblocks(const std::vector<std::pair<std::string, bool>>& outcomes,
                    const std::vector<std::string>& running, bool json, CtlStreams io,
                    const std::vector<std::pair<std::string, WallTime>>& locked = {},
                    const std::vector<std::pair<std::string, WallTime>>& managed = {});
int listVerb(const BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);
// list of a block list as it stands, with the blocks an administrator's policy sets (by
// heldKey): what listVerb shows of the store, and the running filter of what it enforces.
int listBlocks(const FilterBlockList& list, const std::map<std::string, WallTime>& policy,
               const CtlOptions& options, WallTime now, CtlStreams io);
// A configuration profile for device management, on standard output or into --output.
int profileVerb(const CtlOptions& options, WallTime now, CtlStreams io);

// The blocks in the store, ended ones included; nothing, with err written, when it cannot be
// read.
std::optional<ExpiryMap> readBlocks(const BlockListStore& store, CtlStreams io);
// The same with what else the list says (the policy on programs users could have written).
std::optional<FilterBlockList> readBlockList(const BlockListStore& store, CtlStreams io);

// What a platform adds to the command: where the block list lives, the wall clock, and verbs of
// its own (nothing for a command it does not have).
struct CtlPlatform {
  CommandPlatform platform;
  std::function<std::unique_ptr<BlockListStore>(const CtlOptions&)> store;
  std::shared_ptr<const TimeSource> clock;
  std::function<std::optional<int>(Verb, const CtlOptions&, BlockListStore&, CtlStreams)> verb;
  // Runs first for every verb but help and profile, its words checked: the platform may answer it
  // itself (through a running filter) and return the exit status, or let the store's verbs run.
  std::function<std::optional<int>(const CtlOptions&, CtlStreams)> first;
  // For block --window: when the calendar event's window of the given length that is open now
  // began, or that none is open; not known where the platform cannot tell (the block then runs
  // its whole length from now).
  struct Window {
    bool known = false;
    std::optional<WallTime> start;
  };
  std::function<Window(const std::string& calendar, WallDuration length, WallTime now)> window;
  // --user NAME|UID: the uid, nothing for a name no user has; and the name a uid is shown by.
  std::function<std::optional<std::uint32_t>(const std::string&)> userId;
  std::function<std::string(std::uint32_t)> userName;
  // Where the command writes the list itself (the Mac), who runs it: a block without --user or
  // --everyone is then that user's own (root's, everyone's). Null where a filter settles it.
  std::function<std::uint32_t()> caller;
};

// The whole command: its words read, then the shared verbs or the platform's; the exit status.
int runCtl(const std::vector<std::string>& args, const CtlPlatform& platform, CtlStreams io);

// The end of a block from --for, --until or untilSeconds; nothing, with the refusal written.
std::optional<WallTime> blockEndOf(const CtlOptions& options, WallTime now, CtlStreams io);
// Why these cannot be blocked or unblocked, if they cannot.
std::optional<std::string> whyNotIds(const std::vector<std::string>& ids);

// "4242" as a process id; nothing for anything else (signs, spaces, 0, beyond 2^30).
std::optional<std::int32_t> parseProcessId(std::string_view text);

// Refusals and failures as the command says them: "tey-filter-ctl: ..." on err.
int refuse(CtlStreams io, const std::string& message);
int fail(CtlStreams io, const std::string& message);

// "today 18:30 (2 hours 5 minutes left)", "2026-12-24 18:30 (7 days 2 hours left)".
std::string untilText(WallTime until, WallTime now);
// How a user is named to a person: their name, else "uid N".
std::string userShown(const CtlOptions& options, std::uint32_t uid);
// "text", in quotes.
std::string inQuotes(std::string_view text);

}  // namespace tey
