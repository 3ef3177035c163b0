// What the verbs on the block list answer, as data: the blocks with their ends as moments, whose
// they are, locked or set by a policy, and refusals as a reason with its values. Text is made
// from these at the edge, by whoever shows them (the command, a window), in that process's
// locale and time zone; the filter sends them as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocklist/block_list_edit.h"
#include "common/time_source.h"
#include "companion/managed_filter.h"

namespace tey {

// Why a verb was not done, or not wholly.
enum class RefusalCode {
  badWords,         // the command's words: values {the sentence the parser made}
  sayHowLong,       // neither --for nor --until
  notADuration,     // values {what was typed}
  badTime,          // values {why the time was not taken}
  endOutOfRange,    // a block's end not after now, or beyond ten years
  rootsOwnBlock,    // a user's own block for root
  tooManyOfUser,    // values {the user as shown, the most they may have}
  notAllowed,       // values {why not, as the authority said}; the advice is the asker's
  callerGone,       // the process that asked went before it was judged
  listUnreadable,   // values {why the block list cannot be read}
  notACommandHere,  // values {the verb}
  forAndUntil,      // both --for and --until
  othersOwnBlock,   // values {the ID, whose own block it is, as shown}: not the asker's to end
};

struct Refusal {
  RefusalCode code = RefusalCode::badWords;
  std::vector<std::string> values;
  bool operator==(const Refusal&) const = default;
};

// One ID of block's answer.
struct BlockedApp {
  std::string id;
  BlockOutcome outcome = BlockOutcome::added;
  WallTime until;                       // the block's end now, which may be later than asked
  std::optional<WallTime> lockedUntil;  // while it cannot be ended early
  bool operator==(const BlockedApp&) const = default;
};

// Whose the blocks of an answer are: a user's own (by uid, with the name they are shown by), or
// everyone's.
struct Whose {
  std::optional<std::uint32_t> user;
  std::string userName;  // "alice", else "uid 1000"; "" for everyone's
  bool operator==(const Whose&) const = default;
};

struct BlockResult {
  Whose whose;
  std::vector<BlockedApp> apps;  // in the order they were named
  bool operator==(const BlockResult&) const = default;
};

enum class UnblockOutcome {
  unblocked,
  notBlocked,
  locked,      // until: the lock's end
  heldLocked,  // locked, and held past the listed end since the clock was set forward
  managed,     // set by an administrator's policy; until: its end
};

struct UnblockedApp {
  std::string id;
  UnblockOutcome outcome = UnblockOutcome::notBlocked;
  std::optional<WallTime> until;
  // For an ID that was not blocked: the running blocks it may be a slip of.
  std::vector<std::string> didYouMean;
  bool operator==(const UnblockedApp&) const = default;
};

struct UnblockResult {
  std::vector<UnblockedApp> apps;
  // Whether any was refused (locked or managed): the command then fails.
  bool refused() const;
  bool operator==(const UnblockResult&) const = default;
};

// One running block, as list shows it.
struct BlockRowData {
  std::string id;
  WallTime until;
  WallTime listedUntil;  // what the list (or the policy) says; earlier when the clock stepped
  bool managed = false;
  Whose whose;
  // While no one may end it early.
  std::optional<WallTime> lockedUntil = {};
  bool operator==(const BlockRowData&) const = default;
};

struct ListResult {
  std::vector<BlockRowData> rows;  // soonest end first
  bool operator==(const ListResult&) const = default;
};

// Whether the filter runs, as status tells it.
struct FilterStatus {
  bool running = false;
  // Running, but not answering on its socket (its pid known); why not, and where.
  bool unreachable = false;
  std::optional<std::int64_t> pid;
  std::string control;
  std::string unreachableWhy;
  // Stopped for good by the service manager: when (as it wrote it) and how it ended.
  std::optional<std::string> failedAt;
  std::optional<std::string> failure;
  // A running filter's block list that cannot be read, or is missing while the blocks it
  // enforced last stand in.
  std::optional<std::string> blockListProblem;
  std::optional<std::string> blockListStandIn;
  bool operator==(const FilterStatus&) const = default;
};

// The Mac's system extension and its filter, as status tells them there.
struct ExtensionStatus {
  bool extensionFound = false;  // the system knows a version of it
  bool extensionActive = false;
  bool awaitingApproval = false;
  bool filterInstalled = false;  // a configuration for the extension is saved
  bool filterEnabled = false;
  std::size_t blocks = 0;  // entries of its block list still in force
  // Where a configuration profile set the filter up, what the configuration tells of it.
  std::optional<FilterConfigurationFacts> managed;
  bool operator==(const ExtensionStatus& other) const;
};

// A configuration profile for device management: its document, or where it was written.
struct ProfileResult {
  std::string document;               // "" once written to output
  std::optional<std::string> output;  // the file it went to
  std::size_t blocks = 0;
  WallTime until;
  std::string teamId;
  bool operator==(const ProfileResult&) const = default;
};

// An installed application a person may block.
struct InstalledRow {
  std::string id;
  std::string name;
  std::string icon;  // a theme's icon name or a file's path; "" when none
  bool operator==(const InstalledRow&) const = default;
};

struct InstalledResult {
  std::vector<InstalledRow> apps;
  // When none matched a pattern: the installed applications it may be a slip of.
  std::vector<InstalledRow> didYouMean = {};
  bool operator==(const InstalledResult&) const = default;
};

// A schedule of blocks, as schedule list shows it.
struct ScheduleRowData {
  std::string name;
  std::vector<std::string> ids;
  std::string on;        // the calendar expression: "Mon..Fri 09:00"
  std::string duration;  // as block --for takes it: "3h"
  std::optional<WallTime> next;
  bool operator==(const ScheduleRowData&) const = default;
};

struct ScheduleListResult {
  std::vector<ScheduleRowData> schedules;  // by name
  bool operator==(const ScheduleListResult&) const = default;
};

// One application online (or blocked and running), as apps shows it.
struct RunningAppData {
  struct Id {
    std::string id;
    std::string source;  // how it was found: "desktop", "flatpak", ...
    bool operator==(const Id&) const = default;
  };
  std::vector<Id> ids;             // the first names it
  std::vector<std::int32_t> pids;  // ascending
  int connections = 0;
  enum class Standing { watched, blocked, systemService, ownProduct };
  Standing standing = Standing::watched;
  std::string verdict;                   // the decision's step, as the filter names it
  std::optional<WallTime> blockedUntil;  // while blocked
  bool operator==(const RunningAppData&) const = default;
};

struct AppsResult {
  std::vector<RunningAppData> apps;
  bool seesAll = true;  // false for a user who sees only their own processes
  bool operator==(const AppsResult&) const = default;
};

// The answer of one verb that answers with data.
using VerbResult =
    std::variant<BlockResult, UnblockResult, ListResult, FilterStatus, ExtensionStatus,
                 ProfileResult, InstalledResult, ScheduleListResult, AppsResult, Refusal>;

// The command's exit status for a result: 0 done, 1 failed, 2 bad input.
int exitStatusOf(const VerbResult& result);

// How a person is shown the results: the moment they are read against, as JSON for scripts
// or as text.
struct RenderContext {
  WallTime now;
  bool json = false;
  // Before each refusal's line: the command's name, or nothing in a window.
  std::string_view program = "tey-filter-ctl: ";
};

// The sentence of a refusal, without the program's name.
std::string refusalText(const Refusal& refusal);

// The command's answer: its standard output and its standard error, as it prints them.
struct RenderedText {
  std::string out;
  std::string err;
};
RenderedText render(const VerbResult& result, const RenderContext& context);

// list, a row at a time: JSON is never written whole. Text lines up its columns by the rows
// it is told of first (all of them, for columns that line up).
class ListWriter {
 public:
  explicit ListWriter(const RenderContext& context, const std::vector<BlockRowData>& rows = {});
  std::string row(const BlockRowData& row);
  std::string finish();

 private:
  RenderContext context_;
  bool any_ = false;
  std::size_t idWidth_ = 0;
  std::size_t whoseWidth_ = 0;
};

// As the control protocol carries them: one JSON object, moments as seconds since 1970.
std::string resultJson(const VerbResult& result);
std::optional<VerbResult> resultFromJson(std::string_view text);
std::string blockRowJson(const BlockRowData& row);
std::optional<BlockRowData> blockRowFromJson(std::string_view text);

}  // namespace tey
