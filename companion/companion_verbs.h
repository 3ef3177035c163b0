// The companion's verbs on the block list, the same on every platform: block (a block only
// ever gets longer), unblock and list, answered as typed results that whoever shows them words
// as text for people or JSON for scripts. Where the list lives is the store's business.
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
#include "common/expected.h"
#include "common/plist_value.h"
#include "common/time_source.h"
#include "companion/block_list_store.h"
#include "companion/ctl_options.h"
#include "companion/ctl_platform.h"
#include "companion/verb_results.h"

namespace tey {

// The verbs on the block list as operations: the result as data, or the Failure that kept the
// verb from being done (a store that cannot be read or saved). A refusal is a result.
Expected<VerbResult> blockOperation(BlockListStore& store, const CtlOptions& options, WallTime now);
Expected<VerbResult> unblockOperation(BlockListStore& store, const CtlOptions& options,
                                      WallTime now);
Expected<VerbResult> listOperation(const BlockListStore& store, const CtlOptions& options,
                                   WallTime now);
// A configuration profile for device management, as it is, or written into --output.
Expected<VerbResult> profileOperation(const CtlOptions& options, WallTime now);

// installed [PATTERN] of the applications a platform lists: those whose ID or name holds it.
Expected<VerbResult> installedOperation(const CtlOptions& options, std::vector<InstalledRow> apps);

// list of a block list as it stands, with the blocks an administrator's policy sets (by
// heldKey): what list answers of the store, and the running filter of what it enforces.
// vendor: the list's document, for the locks it keeps.
ListResult listOf(const FilterBlockList& list, const std::map<std::string, WallTime>& policy,
                  const CtlOptions& options, WallTime now, const PlistDictionary* vendor = nullptr);
// What unblock says of each ID that was not refused: whether a block of it was ended, and for
// one that was not, the running blocks it may be a slip of.
void appendUnblocks(UnblockResult& result,
                    const std::vector<std::pair<std::string, bool>>& outcomes,
                    const std::vector<std::string>& running);

// The same verbs printed, as the command prints them: the exit status.
int blockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);
int unblockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);
int listVerb(const BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);
int listBlocks(const FilterBlockList& list, const std::map<std::string, WallTime>& policy,
               const CtlOptions& options, WallTime now, CtlStreams io);
int profileVerb(const CtlOptions& options, WallTime now, CtlStreams io);
// A result as the command prints it, a failure as "tey-filter-ctl: ..."; the exit status.
int printed(const Expected<VerbResult>& result, const RenderContext& context, CtlStreams io);

// The blocks in the store, ended ones included; nothing, with err written, when it cannot be
// read.
std::optional<ExpiryMap> readBlocks(const BlockListStore& store, CtlStreams io);
// The same with what else the list says (the policy on programs users could have written).
std::optional<FilterBlockList> readBlockList(const BlockListStore& store, CtlStreams io);

// What one run of the command came to: a verb that answers with data leaves its result to be
// shown by whoever ran it (the command prints it; a window draws it); any other verb has
// written its answer already. Notes on the way (the filter is not running, ...) are written as
// they come.
struct CtlAnswer {
  int status = 0;
  std::optional<Expected<VerbResult>> result;
  RenderContext context;  // how the person asked to be shown it, and when

  // An answer already written, with its exit status.
  static CtlAnswer written(int status) { return {status, std::nullopt, {}}; }
  // A result to be shown, its exit status the result's (a failure's: 1).
  static CtlAnswer of(Expected<VerbResult> result, RenderContext context);
};

// The whole command: its words read, then the shared verbs or the platform's.
// asData: the caller takes the result as it is and prints nothing of it.
CtlAnswer runCtlTyped(const std::vector<std::string>& args, const CtlPlatform& platform,
                      CtlStreams io, bool asData = false);
// Prints what a run came to, where it has a result; the exit status.
int printAnswer(const CtlAnswer& answer, CtlStreams io);
// The same, its result printed: the exit status.
int runCtl(const std::vector<std::string>& args, const CtlPlatform& platform, CtlStreams io);

// The end of a block from --for, --until or untilSeconds; nothing, with the refusal written.
std::optional<WallTime> blockEndOf(const CtlOptions& options, WallTime now, CtlStreams io);
// The same as data: the end, or why there is none.
std::variant<WallTime, Refusal> blockEndFor(const CtlOptions& options, WallTime now);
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
