/*
 * Turns control requests and replies into lines of JSON and back, and decides how a request is
 * answered. A parsed request is settled as to whose block it means, weighed for the permission it
 * needs, then run through the same verbs as the command line. Its result goes back either as data,
 * when the request is typed, or as rendered text. The functions keep no state between calls: the
 * lists, the holds, the policy and now are all passed in, and a block counts as running only while
 * its end is later than now.
 */
#include "companion/control_protocol.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "blocklist/block_list_edit.h"
#include "blocklist/filter_block_list.h"
#include "blocklist/held_blocks.h"
#include "blocklist/list_keys.h"
#include "common/escape_text.h"
#include "common/json_line.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_options.h"
#include "companion/ctl_time.h"
#include "companion/managed_policy.h"
#include "companion/verbs.h"

namespace tey {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads the fields one by one and fails at the first that is wrong. Fields it does not know are
// ignored, and absent optional ones keep the defaults of ControlRequest. Checks that depend on the
// verb's options use its VerbSpec, so the verb is read first.
Expected<ControlRequest> parseControlRequest(std::string_view line) {
  // Measured before parsing, so an overlong line costs no parsing work.
  if (line.size() > kMaxControlRequestBytes) return Failure{"the request is too long"};
  // The false turns off exceptions: malformed text yields a discarded value, which the next line
  // tests.
  const auto value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return Failure{"the request is not a JSON object"};
  }
  ControlRequest request;
  const auto verb = value.find("verb");
  if (verb == value.end() || !verb->is_string()) return Failure{"the request names no verb"};
  const VerbSpec* spec = controlVerb(verb->get<std::string>());
  if (spec == nullptr) return Failure{"unknown verb"};
  request.verb = spec->verb;
  if (const auto ids = value.find("ids"); ids != value.end()) {
    if (!ids->is_array() || ids->size() > kMaxControlIds) {
      return Failure{"ids must be a short list"};
    }
    for (const auto& id : *ids) {
      if (!id.is_string()) return Failure{"ids must be text"};
      request.ids.push_back(id.get<std::string>());
    }
  }
  if (const auto until = value.find("until"); until != value.end()) {
    if (!until->is_number() || !std::isfinite(until->get<double>())) {
      return Failure{"until must be a number of seconds"};
    }
    request.until = wallTimeFromSeconds(until->get<double>());
  }
  if (const auto asJson = value.find("json"); asJson != value.end()) {
    if (!asJson->is_boolean()) return Failure{"json must be true or false"};
    request.json = asJson->get<bool>();
  }
  if (const auto locked = value.find("locked"); locked != value.end()) {
    if (!locked->is_boolean()) return Failure{"locked must be true or false"};
    request.locked = locked->get<bool>();
  }
  if (const auto user = value.find("user"); user != value.end()) {
    // Text, fractions and negative numbers all become 0 and are refused together with root's uid.
    // The upper bound keeps the cast below lossless: 4294967296 would otherwise wrap to 0 and name
    // root.
    const auto uid = user->is_number_unsigned() ? user->get<std::uint64_t>() : 0;
    if (uid == 0 || uid >= 0xffffffffu) return Failure{"user must be a uid other than root's"};
    request.user = static_cast<std::uint32_t>(uid);
  }
  if (const auto everyone = value.find("everyone"); everyone != value.end()) {
    if (!everyone->is_boolean()) return Failure{"everyone must be true or false"};
    request.everyone = everyone->get<bool>();
  }
  if (const auto typed = value.find("typed"); typed != value.end()) {
    if (!typed->is_boolean()) return Failure{"typed must be true or false"};
    request.typed = typed->get<bool>();
  }
  if (const auto days = value.find("days"); days != value.end()) {
    // As with the uid, 0 stands for a value of the wrong type, so one test refuses that and zero
    // days alike. A verb without kOptionUsage may not carry the field, whatever its value.
    const auto n = days->is_number_unsigned() ? days->get<std::uint64_t>() : 0;
    if (n == 0 || n > kMaxUsageDays || (spec->options & kOptionUsage) == 0) {
      return Failure{"days must be a number of days, for usage"};
    }
    request.days = static_cast<std::uint32_t>(n);
  }
  // The checks from here on compare fields with each other and with the verb, so they wait until
  // all are read; the order of keys in the line makes no difference.
  if ((request.user || request.everyone) && (spec->options & kOptionWhose) == 0) {
    return Failure{"only a block is for a user or for everyone"};
  }
  if (request.user && request.everyone) return Failure{"a block is for one user or for everyone"};
  // Comparing the two as booleans refuses both mistakes: a block without an end, and an end on a
  // verb that takes none.
  if (((spec->options & kOptionTime) != 0) != request.until.has_value()) {
    return Failure{"a block, and only a block, names its end"};
  }
  if (request.locked && (spec->options & kOptionLocked) == 0) {
    return Failure{"only a block is locked"};
  }
  return request;
}

// Writes the line that parseControlRequest reads. until and days have to be left out when unset,
// because the parser refuses them on verbs that do not take them. The newline ends the message.
std::string controlRequestLine(const ControlRequest& request) {
  ordered_json out = {
      {"verb", verbSpec(request.verb).name}, {"ids", request.ids}, {"json", request.json}};
  if (request.until) out["until"] = secondsSince1970(*request.until);
  if (request.locked) out["locked"] = true;
  if (request.user) out["user"] = *request.user;
  if (request.everyone) out["everyone"] = true;
  if (request.typed) out["typed"] = true;
  if (request.days) out["days"] = *request.days;
  return jsonLine(out) + "\n";
}

// Reduces the user and everyone fields to one: afterwards an absent user means everyone. With
// caller 1000, a block naming nobody becomes one for user 1000, while one marked everyone loses
// its user. Root naming nobody blocks for everyone. A user named explicitly is kept even if it is
// not the caller; actionNeeded weighs that.
void settleWhose(ControlRequest& request, std::uint32_t caller) {
  if ((verbSpec(request.verb).options & kOptionWhose) == 0) return;
  if (request.everyone) {
    request.user.reset();
  } else if (!request.user && caller != 0) {
    request.user = caller;
  }
  request.everyone = false;
}

namespace {

// The answer as data for a typed request, else as the command prints it.
ControlReply replyOf(const ControlRequest& request, const Expected<VerbResult>& result,
                     WallTime now) {
  // A failure goes back as text even to a typed request, since there is no VerbResult to send.
  if (!result)
    return {kCtlFailed, "", "tey-filter-ctl: " + escaped(result.failure().text()) + "\n"};
  const int status = exitStatusOf(*result);
  if (request.typed) return {status, "", "", *result};
  auto text = render(*result, {now, request.json});
  return {status, std::move(text.out), std::move(text.err)};
}

// Whether any block of id runs now: everyone's or any user's own, by the list or held past it.
bool runsNow(const FilterBlockList& blocks, const std::string& id, WallTime now,
             const std::map<std::string, WallTime>& held) {
  // The hold is looked up only for an id that the list still has, so a hold alone does not make a
  // block run. A block listed to 60 seconds ago but held for 600 more counts as running.
  const auto runs = [&](const ExpiryMap& expiry, std::optional<std::uint32_t> user) {
    const auto found = expiry.find(id);
    if (found == expiry.end()) return false;
    if (wallTimeFromSeconds(found->second) > now) return true;
    const auto holding = held.find(heldKey(user, id));
    return holding != held.end() && holding->second > now;
  };
  if (runs(*blocks.expiry(), std::nullopt)) return true;
  for (const auto& [uid, own] : blocks.users()) {
    if (runs(own, uid)) return true;
  }
  return false;
}

}  // namespace

// Gives nullopt unless status, out and err are all present with the right types.
std::optional<ControlReply> parseControlReply(std::string_view line) {
  const auto value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto status = value.find("status");
  const auto out = value.find("out");
  const auto err = value.find("err");
  if (status == value.end() || !status->is_number_integer() || out == value.end() ||
      !out->is_string() || err == value.end() || !err->is_string()) {
    return std::nullopt;
  }
  ControlReply reply{status->get<int>(), out->get<std::string>(), err->get<std::string>()};
  if (const auto result = value.find("result"); result != value.end()) {
    // resultFromJson takes text, so the nested value is written out again. A result that cannot be
    // read rejects the whole reply, so the caller never takes it for one without a result.
    reply.result = resultFromJson(result->dump());
    if (!reply.result) return std::nullopt;
  }
  return reply;
}

std::string controlReplyLine(const ControlReply& reply) {
  ordered_json out{{"status", reply.status}, {"out", reply.out}, {"err", reply.err}};
  if (reply.result) {
    // resultJson gives text; parsing it first nests it as an object, where assigning it directly
    // would store a quoted string.
    out["result"] = ordered_json::parse(resultJson(*reply.result), nullptr, false);
  }
  return jsonLine(out) + "\n";
}

// Gives a refusal the same two forms as any other answer. The exit status is the caller's to
// choose and is not derived from the refusal.
ControlReply refusedReply(const ControlRequest& request, int status, Refusal refusal) {
  if (request.typed) return {status, "", "", VerbResult(std::move(refusal))};
  return {status, "", render(refusal, {}).err};
}

std::string controlReplyPartLine(std::string_view out) {
  return jsonLine(ordered_json{{"part", out}}) + "\n";
}

namespace {

// Asks for exactly one key, so a full reply, which has at least status, out and err, is not
// mistaken for a piece of output.
std::optional<std::string> pieceOf(std::string_view line, const char* key) {
  const auto value = json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.size() != 1) return std::nullopt;
  const auto part = value.find(key);
  if (part == value.end() || !part->is_string()) return std::nullopt;
  return part->get<std::string>();
}

}  // namespace

std::optional<std::string> parseControlReplyPart(std::string_view line) {
  return pieceOf(line, "part");
}

// The same shape as a part but under another key, so each of the two parsers returns nullopt for
// the other's line.
std::string controlReplyRowsLine(std::string_view rows) {
  return jsonLine(ordered_json{{"rows", rows}}) + "\n";
}

std::optional<std::string> parseControlReplyRows(std::string_view line) {
  return pieceOf(line, "rows");
}

// Writes the listing itself to out and returns a reply whose own out is empty. Whoever calls this
// has to deliver both.
ControlReply answerListRequest(const EnforcedBlocks& enforced, const ControlRequest& request,
                               WallTime now, std::ostream& out,
                               const std::map<std::string, WallTime>& heldUntil,
                               const std::function<std::string(std::uint32_t)>& userName,
                               std::optional<std::uint32_t> viewer) {
  std::ostringstream err;
  CtlOptions options;
  options.command = "list";
  options.verb = &verbSpec(Verb::list);
  options.json = request.json;
  options.heldUntil = heldUntil;
  options.userName = userName;
  options.viewer = viewer;
  static const std::optional<PlistDictionary> none;
  static const std::map<std::string, WallTime> noPolicy;
  // Prefers the list already built and reads the configuration only without one. configuration may
  // itself be null or point to an empty optional, and either way the list is made from none.
  const auto list = enforced.list ? *enforced.list
                                  : FilterBlockList::fromVendorConfiguration(
                                        enforced.configuration ? *enforced.configuration : none);
  const auto* vendor =
      enforced.configuration && *enforced.configuration ? &**enforced.configuration : nullptr;
  const auto result =
      listOf(list, enforced.managed ? *enforced.managed : noPolicy, options, now, vendor);
  // A typed listing is one JSON line for each row. The result in the reply stays empty, so the
  // rows are not sent twice.
  if (request.typed) {
    for (const auto& row : result.rows) out << blockRowJson(row) << '\n';
    return {0, "", "", VerbResult(ListResult{})};
  }
  ListWriter writer({now, request.json}, result.rows);
  for (const auto& row : result.rows) out << writer.row(row);
  out << writer.finish();
  return {0, "", err.str()};
}

// Copies the configuration with other users' own blocks and locks left out. For viewer 1000 an
// entry under "1001" is dropped from both dictionaries, while everyone's blocks and the remaining
// keys pass unchanged.
PlistDictionary seenBy(const PlistDictionary& vendor, std::uint32_t viewer) {
  const std::string own = std::to_string(viewer);
  PlistDictionary seen;
  for (const auto& [key, value] : vendor.entries) {
    const auto* name = std::get_if<std::string>(&key);
    if (name == nullptr || (*name != kBlockedForUsersKey && *name != kLockedForUsersKey)) {
      seen.entries.emplace_back(key, value);
      continue;
    }
    // Whatever else it holds, none of it is the viewer's.
    PlistDictionary mine;
    if (const auto* users = std::get_if<PlistDictionary>(&value.value)) {
      for (const auto& [uid, blocks] : users->entries) {
        // Uids are compared as text, so only the plain decimal spelling matches; a key of "01000"
        // is not viewer 1000's.
        if (uid == PlistKey(own)) mine.entries.emplace_back(uid, blocks);
      }
    }
    // The key is kept even when nothing under it belongs to the viewer, and then holds an empty
    // dictionary.
    seen.entries.emplace_back(key, PlistValue(std::move(mine)));
  }
  return seen;
}

// Names the permission the request needs, or nullopt when it needs none. settleWhose has to run
// first: until then a user's block that names nobody has no user to compare with the caller, and
// would be taken for a block of others.
std::optional<std::string_view> actionNeeded(const ControlRequest& request, std::uint32_t caller,
                                             const FilterBlockList& blocks, WallTime now,
                                             const std::map<std::string, WallTime>& held) {
  switch (verbSpec(request.verb).allowance) {
    case Allowance::anyone:
      return std::nullopt;
    case Allowance::restrict:
      // Only a block of one's own is one's own business.
      if (caller != 0 && request.user == caller) return kBlockAction;
      return kBlockOthersAction;
    case Allowance::relax:
      // One running block among the ids is enough to need permission, whoever it belongs to. If
      // none runs, unblocking would relax nothing, so none is asked for.
      for (const auto& id : request.ids) {
        if (runsNow(blocks, id, now, held)) return kUnblockAction;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// A word as the shell takes it back: as it is when it is plain, else in single quotes.
std::string shellWord(std::string_view word) {
  // An empty word does not count as plain, because unquoted it would vanish from the command.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789._-+:/@%,=") == std::string_view::npos;
  if (plain) return std::string(word);
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Builds the command that would do the same as root and puts the reason for the refusal before it.
// Ids and times are quoted as needed, so the command can be pasted into a shell.
std::string refusalAdvice(const ControlRequest& request, std::optional<std::uint32_t> caller) {
  const VerbSpec& spec = verbSpec(request.verb);
  std::string command = "sudo tey-filter-ctl " + std::string(spec.name);
  for (const auto& id : request.ids) command += " " + shellWord(id);
  switch (spec.allowance) {
    case Allowance::restrict:
      if (request.until) command += " --until " + shellWord(localTimeText(*request.until));
      if (request.locked) command += " --locked";
      // The cases go from the particular to the general: another user's block, then everyone's,
      // then one's own. An unknown caller cannot be told apart from the named user, so this case
      // is skipped.
      if (caller && *caller != 0 && request.user && *request.user != *caller) {
        return " (a block for another user is an administrator's call); as root: " + command +
               " --user " + std::to_string(*request.user);
      }
      // A settled request has everyone cleared, so an absent user with a caller other than root
      // has to be recognised as meaning everyone too.
      if (request.everyone || (caller && *caller != 0 && !request.user)) {
        return " (a block for everyone is an administrator's call); as root: " + command +
               " --everyone";
      }
      return " (only the person at this computer's desktop may block without a password, not a "
             "login over ssh or a timer outside the desktop session); as root: " +
             command;
    case Allowance::relax:
      return " (ending a block early is an administrator's call); an administrator may: " + command;
    case Allowance::anyone:
      return "";
  }
  return "";
}

// Answers an unblock without touching any store: each id is reported as not ended, along with the
// ids that do run. Words that are not valid operands are refused first, as bad input.
ControlReply answerUnblockOfNothing(const ControlRequest& request, const FilterBlockList& blocks,
                                    WallTime now, std::optional<std::uint32_t> viewer) {
  if (auto problem = operandsProblem(verbSpec(request.verb), request.ids)) {
    return refusedReply(request, kCtlBadInput, {RefusalCode::badWords, {std::move(*problem)}});
  }
  std::vector<std::pair<std::string, bool>> outcomes;
  for (const auto& id : request.ids) outcomes.emplace_back(id, false);
  std::vector<std::string> running;
  for (const auto& [id, end] : *blocks.expiry()) {
    if (wallTimeFromSeconds(end) > now) running.push_back(id);
  }
  for (const auto& [uid, own] : blocks.users()) {
    // With a viewer given, other users' blocks are passed over, so the answer does not tell the
    // viewer what they have blocked.
    if (viewer && uid != *viewer) continue;
    for (const auto& [id, end] : own) {
      if (wallTimeFromSeconds(end) > now) running.push_back(id);
    }
  }
  // One id can run for everyone and for several users. Sorting first brings its copies together,
  // since unique drops only neighbouring ones.
  std::sort(running.begin(), running.end());
  running.erase(std::unique(running.begin(), running.end()), running.end());
  UnblockResult result;
  appendUnblocks(result, outcomes, running);
  return replyOf(request, VerbResult(std::move(result)), now);
}

// Refuses only when the requested ids run for other users and none runs for everyone or the
// caller. Say caller 1000 asks for two: the first runs for 1001 and sets a refusal, but the second
// is the caller's own, so the result is still nullopt. Root is not refused, nor is a request where
// nothing runs.
std::optional<Refusal> othersOwnBlockRefusal(
    const ControlRequest& request, std::uint32_t caller, const FilterBlockList& blocks,
    WallTime now, const std::function<std::string(std::uint32_t)>& userName) {
  if (request.verb != Verb::unblock || caller == 0) return std::nullopt;
  const auto runs = [&](const ExpiryMap& expiry, const std::string& id) {
    const auto found = expiry.find(id);
    return found != expiry.end() && wallTimeFromSeconds(found->second) > now;
  };
  std::optional<Refusal> refusal;
  for (const auto& id : request.ids) {
    if (runs(*blocks.expiry(), id)) return std::nullopt;
    for (const auto& [uid, own] : blocks.users()) {
      if (!runs(own, id)) continue;
      if (uid == caller) return std::nullopt;
      // Only the first such block found is named; the loop goes on because a later id may still
      // lift the refusal.
      if (!refusal) {
        std::string name = userName ? userName(uid) : std::string();
        if (name.empty()) name = "uid " + std::to_string(uid);
        refusal = Refusal{RefusalCode::othersOwnBlock, {id, std::move(name)}};
      }
    }
  }
  return refusal;
}

// True when at least one block asked for is locked and no running one is unlocked.
bool endsOnlyLockedBlocks(const ControlRequest& request, const PlistDictionary& listed,
                          WallTime now, const std::map<std::string, WallTime>& managed,
                          const std::map<std::string, WallTime>& held) {
  if (request.verb != Verb::unblock) return false;
  // As the filter enforces it: a block held past its end runs on, and so does its lock.
  const auto vendor = withHeldEnds(listed, held);
  const auto blocks = FilterBlockList::fromVendorConfiguration(vendor);
  // Stays false if nothing asked for is running, so such a request is not reported as ending only
  // locked blocks.
  bool locked = false;
  for (const auto& id : request.ids) {
    // The policy's block stands, and unblock leaves the list's own block of it too.
    if (const auto set = managedUntil(managed, id); set && *set > now) {
      locked = true;
      continue;
    }
    // Every running block of id, everyone's and each user's, must be locked.
    const auto check = [&](const ExpiryMap& expiry, BlockFor user) {
      const auto found = expiry.find(id);
      // A block that has ended has no say: it neither fails the check nor counts as locked.
      if (found == expiry.end() || !(wallTimeFromSeconds(found->second) > now)) return true;
      if (!lockedUntil(vendor, id, now, user)) return false;
      locked = true;
      return true;
    };
    if (!check(*blocks.expiry(), {})) return false;
    for (const auto& [uid, own] : blocks.users()) {
      if (!check(own, uid)) return false;
    }
  }
  return locked;
}

// The exit status is 0 even when the list has a problem; the problem is told within the status
// itself.
ControlReply answerStatus(bool json, const std::optional<std::string>& listProblem,
                          const std::optional<std::string>& standIn, bool typed) {
  FilterStatus status;
  status.running = true;
  status.blockListProblem = listProblem;
  status.blockListStandIn = standIn;
  if (typed) return {0, "", "", VerbResult(std::move(status))};
  auto text = render(status, {WallTime{}, json});
  return {0, std::move(text.out), std::move(text.err)};
}

// Copies the request into the CtlOptions that the command-line verbs take, so both ways in run the
// same code. A request without a user acts for everyone, so settleWhose has to come before this.
ControlReply answerControlRequest(BlockListStore& store, const ControlRequest& request,
                                  WallTime now, const std::map<std::string, WallTime>& heldUntil,
                                  const std::function<std::string(std::uint32_t)>& userName,
                                  std::optional<std::uint32_t> viewer) {
  const VerbSpec& spec = verbSpec(request.verb);
  CtlOptions options;
  options.command = spec.name;
  options.verb = &spec;
  options.operands = request.ids;
  options.json = request.json;
  options.until = request.until;
  options.locked = request.locked;
  options.heldUntil = heldUntil;
  options.user = request.user;
  options.userName = userName;
  options.viewer = viewer;
  // Status is answered without the store, so a store that cannot be read does not stop it.
  if (request.verb == Verb::status) {
    return answerStatus(request.json, std::nullopt, std::nullopt, request.typed);
  }
  return replyOf(request, runSharedVerb(spec, &store, options, now), now);
}

}  // namespace tey
