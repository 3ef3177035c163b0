// The filter's control channel: one request line from the companion command, one reply line
// back (a long list before it in parts). The filter is the one writer of the block list; it runs
// the same verbs the command runs on a file, after asking whether the caller may make that change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blocklist/filter_block_list.h"
#include "common/expected.h"
#include "companion/block_list_store.h"
#include "companion/verb_results.h"
#include "companion/verbs.h"

namespace tey {

// Where the filter listens for the command and the notification agents, unless told otherwise.
inline constexpr const char* kControlSocketPath = "/run/tey-filter/control";
// Beside the socket: the running filter's pid, locked for as long as it runs, so that the
// command tells a filter it cannot reach from none.
inline std::string controlPresencePath(const std::string& socketPath) {
  return socketPath + ".pid";
}
// Beside the socket: left by the service manager when the filter's service failed for good
// ("<moment> <how it ended>"), removed when a filter answers there again.
inline std::string controlFailedPath(const std::string& socketPath) {
  return socketPath + ".failed";
}

// A request longer than this is refused unread.
inline constexpr std::size_t kMaxControlRequestBytes = 16 * 1024;
// usage looks back this many days at most: the longest the ledger can keep.
inline constexpr std::uint32_t kMaxUsageDays = 3660;
// A request naming more application IDs than this is refused.
inline constexpr std::size_t kMaxControlIds = 256;

// What only restricts (a block, which never shortens one) and what relaxes (ending a block
// early): desktops let a person restrict themselves and ask an administrator to relax.
inline constexpr std::string_view kBlockAction = "org.pelmo.tey.block";
inline constexpr std::string_view kUnblockAction = "org.pelmo.tey.unblock";
// A block for another user, or for everyone: it restricts someone else.
inline constexpr std::string_view kBlockOthersAction = "org.pelmo.tey.block-others";
// Seeing every user's own blocks, not only everyone's and one's own: asked without a dialog.
inline constexpr std::string_view kSeeAllAction = "org.pelmo.tey.see-all";

struct ControlRequest {
  // block, unblock, list, status; events: the connection stays open, and each drop of one of
  // the caller's own processes comes as a line {"event":"drop","id":...,"pid":...,"until":...},
  // with "user":uid where the block was that user's own
  Verb verb = Verb::status;
  std::vector<std::string> ids;
  std::optional<WallTime> until;  // block: its end, computed by the caller
  bool json = false;              // the answer as the command's JSON
  bool locked = false;            // block: no one may end it early
  // block: for this user alone; without it, as settleWhose decides.
  std::optional<std::uint32_t> user = std::nullopt;
  bool everyone = false;  // block: for every user, whoever asks
  // The answer as data (a result, moments as seconds since 1970, refusals as reason codes),
  // for the asker to put in its own words, clock and time zone; without it, the command's text
  // as the filter would print it, for a command from before results.
  bool typed = false;
  // usage: the days back from today, today's included (ids: one application's alone).
  std::optional<std::uint32_t> days = std::nullopt;
  bool operator==(const ControlRequest&) const = default;
};

// Whose block a request makes, once its caller is known: the user named; everyone's when it
// says so; else a person's own, and everyone's for root. Afterwards user alone says it.
void settleWhose(ControlRequest& request, std::uint32_t caller);

struct ControlReply {
  int status = 0;  // the command's exit status
  std::string out;
  std::string err;
  // A typed request's answer; then out and err hold only what has no result (a failure).
  std::optional<VerbResult> result = std::nullopt;
  bool operator==(const ControlReply&) const = default;
};

// One JSON object per line; the refusal's reason (a Failure's what) for anything else.
Expected<ControlRequest> parseControlRequest(std::string_view line);
std::string controlRequestLine(const ControlRequest& request);
std::optional<ControlReply> parseControlReply(std::string_view line);
std::string controlReplyLine(const ControlReply& reply);
// A long answer (the list of a large block list) comes in parts, so that neither side holds all
// of it: any number of lines {"part":"..."}, each the next piece of the standard output, before
// the reply line, whose own out is the last piece.
std::string controlReplyPartLine(std::string_view out);
// The piece a part line carries; nothing for any other line.
std::optional<std::string> parseControlReplyPart(std::string_view line);
// A typed list's rows come the same way in lines {"rows":"..."}, whose pieces joined are one
// JSON object (blockRowJson) a line; its result then holds none.
std::string controlReplyRowsLine(std::string_view rows);
std::optional<std::string> parseControlReplyRows(std::string_view line);
// The size of the pieces a server sends.
inline constexpr std::size_t kControlReplyPartBytes = 64 * 1024;

// What the running filter enforces, for list: the block list it follows (the file's, with the
// policy's blocks added), and the ends the administrator's policy sets, by heldKey. Either may
// be null: nothing.
struct EnforcedBlocks {
  std::shared_ptr<const std::optional<PlistDictionary>> configuration;
  std::shared_ptr<const std::map<std::string, WallTime>> managed;
  // The block list of configuration where the filter read it already: a long one is then not
  // read again for each list. Nothing: read from configuration.
  std::optional<FilterBlockList> list = {};
};

// list answered from what the filter enforces rather than from the file (which a writer may
// be holding half-written), its output written to out as it goes.
// viewer: who asks, when that one may not see other users' own blocks (none: all are shown).
ControlReply answerListRequest(const EnforcedBlocks& enforced, const ControlRequest& request,
                               WallTime now, std::ostream& out,
                               const std::map<std::string, WallTime>& heldUntil = {},
                               const std::function<std::string(std::uint32_t)>& userName = {},
                               std::optional<std::uint32_t> viewer = std::nullopt);

// The vendor configuration as viewer may see it: everything but other users' own blocks and
// their locks. blocks answers it, for the command's apps and why.
PlistDictionary seenBy(const PlistDictionary& vendor, std::uint32_t viewer);

// The action the settled request needs its caller to be allowed, given the blocks now: a
// person's block of their own, another's or everyone's, an unblock of anyone's; nothing for one
// that changes nothing (list, status, unblocking what is not blocked).
// held: the ends the filter holds past the listed ones (by heldKey); such a block still runs.
std::optional<std::string_view> actionNeeded(const ControlRequest& request, std::uint32_t caller,
                                             const FilterBlockList& blocks, WallTime now,
                                             const std::map<std::string, WallTime>& held = {});

// A refusal as the filter answers it: a result where the request is typed, else the command's
// text.
ControlReply refusedReply(const ControlRequest& request, int status, Refusal refusal);

// What a person refused the request's action can do instead, as the rest of the refusal:
// " (why only some may); as root: sudo tey-filter-ctl ..." with the request's own words.
// caller: the uid that asked, once the request is settled; a block for anyone but the caller is
// then advised as such.
std::string refusalAdvice(const ControlRequest& request,
                          std::optional<std::uint32_t> caller = std::nullopt);

// An unblock that ends nothing, answered without touching the store: a block someone adds
// meanwhile must not be ended by a request that was allowed because there was none.
// blocks: the list as it is, for the running blocks a mistyped ID may have meant; viewer's own
// and everyone's alone where a viewer is given.
ControlReply answerUnblockOfNothing(const ControlRequest& request, const FilterBlockList& blocks,
                                    WallTime now,
                                    std::optional<std::uint32_t> viewer = std::nullopt);

// An unblock by caller (not root) of IDs that run only as other users' own blocks: refused as
// theirs, since an administrator's unblock would end what they chose for themselves. Nothing
// when any ID runs as everyone's block or the caller's own, or runs not at all.
std::optional<Refusal> othersOwnBlockRefusal(
    const ControlRequest& request, std::uint32_t caller, const FilterBlockList& blocks,
    WallTime now, const std::function<std::string(std::uint32_t)>& userName);

// Whether an unblock would end nothing but blocks no one may end here, locked ones and those an
// administrator's policy sets (managed): then it is refused without asking anyone's permission.
// held: as for actionNeeded; a lock of a held block is held with it.
bool endsOnlyLockedBlocks(const ControlRequest& request, const PlistDictionary& vendor,
                          WallTime now, const std::map<std::string, WallTime>& managed = {},
                          const std::map<std::string, WallTime>& held = {});

// The answer to status from a running filter. listProblem: why its block list cannot be read,
// as "<file> is a directory", while the filter goes on with the last list it read whole.
// standIn: why the file gives no list while the blocks the filter enforced last stand in for it
// (a file missing at the start), changes starting from them.
ControlReply answerStatus(bool json, const std::optional<std::string>& listProblem,
                          const std::optional<std::string>& standIn = std::nullopt,
                          bool typed = false);

// Runs the request's verb on the store, as the command would on a file. heldUntil: the ends the
// filter holds later than the file says (list shows them).
// userName: how a uid is shown ("alice"); viewer: as for answerListRequest.
ControlReply answerControlRequest(BlockListStore& store, const ControlRequest& request,
                                  WallTime now,
                                  const std::map<std::string, WallTime>& heldUntil = {},
                                  const std::function<std::string(std::uint32_t)>& userName = {},
                                  std::optional<std::uint32_t> viewer = std::nullopt);

}  // namespace tey
