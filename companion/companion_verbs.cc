/*
 * Takes a command from its words to an exit status. runCtlTyped parses the words, settles the user
 * and the time window, and passes the verb to runSharedVerb or to the platform; printAnswer then
 * renders what came back. The operations return typed results, in which a refusal is an answer and
 * a Failure means the work could not be done. Changes to the block list go through editBlockList,
 * so pruning, change and limit check happen within one store edit. Most verbs need the end from
 * blockEndFor or the rows from listOf, which keep the rules on time and visibility in one place.
 */
#include "companion/companion_verbs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "blocklist/block_list_edit.h"
#include "blocklist/held_blocks.h"
#include "common/escape_text.h"
#include "common/json_line.h"
#include "common/plist_writer.h"
#include "companion/app_suggestions.h"
#include "companion/block_limits.h"
#include "companion/ctl_time.h"
#include "companion/managed_policy.h"
#include "companion/mobileconfig.h"
#include "companion/verbs.h"
#include "ownership/process_identity.h"

namespace tey {

using nlohmann::ordered_json;

std::string inQuotes(std::string_view text) {
  // Appended piece by piece: gcc 12 warns wrongly on a one-character literal joined with +.
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

// Messages can quote what was typed, hence the escaping before they reach the terminal. fail
// differs only in its exit status.
int refuse(CtlStreams io, const std::string& message) {
  io.err << "tey-filter-ctl: " << escaped(message) << "\n";
  return kCtlBadInput;
}

int fail(CtlStreams io, const std::string& message) {
  io.err << "tey-filter-ctl: " << escaped(message) << "\n";
  return kCtlFailed;
}

std::string untilText(WallTime until, WallTime now) {
  return dayAndTimeText(until, now) + " (" + timeLeftText(until - now) + " left)";
}

// Stops at the first ID with a problem, so one is named at a time. The ID goes into the text as
// typed; whoever prints it has to escape it, as refuse does.
std::optional<std::string> whyNotIds(const std::vector<std::string>& ids) {
  if (ids.empty()) return "name at least one application ID";
  for (const auto& id : ids) {
    if (!isValidAppId(id)) {
      return inQuotes(id) +
             " is not an application ID (no spaces or control characters, at most 255 bytes)";
    }
    if (isOwnProduct(id)) return id + " is this blocker's own ID and is never blocked";
  }
  return std::nullopt;
}

namespace {

// One edit of the block list: refused when it would lose something, ended blocks pruned (not
// those the filter holds past their listed ends), then change.
// change may give a reason to give up; nothing is saved then.
std::optional<Failure> editBlockList(
    BlockListStore& store, WallTime now,
    const std::function<std::optional<std::string>(PlistDictionary&)>& change,
    const std::map<std::string, WallTime>& held = {}) {
  auto edited = store.edit([&](PlistDictionary& vendor) -> std::optional<std::string> {
    // Checked before pruning, so a document that cannot be edited is left untouched.
    if (auto why = whyNotEditable(vendor)) return store.name() + ": " + *why;
    pruneExpired(vendor, now, held);
    return change(vendor);
  });
  // The sense turns round here: no value means the edit went through, a value says why it did not.
  if (edited) return std::nullopt;
  return std::move(edited).takeFailure();
}

// The users whose own blocks name id, running or not.
std::vector<std::uint32_t> usersBlocking(const FilterBlockList& list, std::string_view id) {
  // No time is compared, so an entry counts whatever its end. The sort gives an order that does
  // not depend on how the list stores its users.
  std::vector<std::uint32_t> users;
  for (const auto& [uid, blocks] : list.users()) {
    if (blocks.find(id) != blocks.end()) users.push_back(uid);
  }
  std::sort(users.begin(), users.end());
  return users;
}

// Built in two places from the same options: as text to stop the edit, and as data for the answer.
Refusal tooManyOf(const CtlOptions& options, std::uint32_t user) {
  return {RefusalCode::tooManyOfUser,
          {userShown(options, user), std::to_string(kMaxBlocksOfAUser)}};
}

}  // namespace

// The lookup may be unset, or give an empty name for a user it does not know; both fall back to
// the number, as in "uid 501".
std::string userShown(const CtlOptions& options, std::uint32_t uid) {
  if (options.userName) {
    auto name = options.userName(uid);
    if (!name.empty()) return name;
  }
  return "uid " + std::to_string(uid);
}

// An end already worked out in options.until, such as a window's, takes precedence over the --for
// and --until texts.
std::variant<WallTime, Refusal> blockEndFor(const CtlOptions& options, WallTime now) {
  if (options.until) {
    // An end equal to now is refused, one exactly kMaxBlock away is accepted.
    if (*options.until <= now || *options.until > now + kMaxBlock) {
      return Refusal{RefusalCode::endOutOfRange, {}};
    }
    return *options.until;
  }
  // These two checks leave exactly one of the texts set, which the code below relies on.
  if (options.forText && options.untilText) return Refusal{RefusalCode::forAndUntil, {}};
  if (!options.forText && !options.untilText) return Refusal{RefusalCode::sayHowLong, {}};
  // The end is rounded up, so rounding does not shorten the block: 90 seconds from 1000.4 end at
  // 1091, not 1090.
  if (options.forText) {
    const auto seconds = parseDuration(*options.forText);
    if (!seconds) return Refusal{RefusalCode::notADuration, {*options.forText}};
    // Whole seconds read better in the file.
    return wallTimeFromSeconds(std::ceil(secondsSince1970(now + *seconds)));
  }
  const auto parsed = parseUntil(*options.untilText, now);
  if (!parsed.at) return Refusal{RefusalCode::badTime, {parsed.problem}};
  return *parsed.at;
}

// An empty return means the refusal is already printed; the caller only has to choose the exit
// status.
std::optional<WallTime> blockEndOf(const CtlOptions& options, WallTime now, CtlStreams io) {
  auto end = blockEndFor(options, now);
  if (const auto* refusal = std::get_if<Refusal>(&end)) {
    refuse(io, refusalText(*refusal));
    return std::nullopt;
  }
  return std::get<WallTime>(end);
}

// All operands share one end and one edit. If the user's limit is passed, the callback gives a
// reason and nothing is saved, not even the IDs that would still have fitted.
Expected<VerbResult> blockOperation(BlockListStore& store, const CtlOptions& options,
                                    WallTime now) {
  auto end = blockEndFor(options, now);
  if (auto* refusal = std::get_if<Refusal>(&end)) return VerbResult(std::move(*refusal));
  const WallTime until = std::get<WallTime>(end);
  const BlockFor whose = options.user;
  // An unset user means a block for everyone. User 0 is refused here too, for callers that do not
  // come through runCtlTyped.
  if (whose && *whose == 0) return VerbResult(Refusal{RefusalCode::rootsOwnBlock, {}});
  std::vector<std::pair<std::string, BlockOutcome>> outcomes;
  std::map<std::string, WallTime> ends;
  std::map<std::string, WallTime> locks;
  bool tooMany = false;
  const auto failure = editBlockList(
      store, now,
      [&](PlistDictionary& vendor) -> std::optional<std::string> {
        // Collected afresh, so that running the callback again would not list an ID twice.
        outcomes.clear();
        locks.clear();
        for (const auto& id : options.operands) {
          outcomes.emplace_back(id, blockUntil(vendor, id, until, whose));
          // The lock covers the block as asked; a longer block already running stays unlocked
          // past that.
          if (options.locked) lockUntil(vendor, id, until, whose);
          // Read back even when no lock was asked for, so a lock set by an earlier command appears
          // in the answer as well.
          if (const auto lock = lockedUntil(vendor, id, now, whose)) locks[id] = *lock;
        }
        // Counted after the new blocks are in, so it is the resulting list that must fit: exactly
        // kMaxBlocksOfAUser passes, one more does not. Blocks for everyone are not counted here.
        if (whose && blocksOfUser(vendor, *whose) > kMaxBlocksOfAUser) {
          tooMany = true;
          return refusalText(tooManyOf(options, *whose));
        }
        // The answer gives the end the list now holds, which can differ from the one asked for:
        // ask for 18:00 where a block runs until 20:00, and 20:00 is reported. Only entries of the
        // same user, or of everyone, are taken.
        for (const auto& entry : everyBlockEntry(vendor)) {
          if (entry.user == whose) ends[entry.id] = entry.end;
        }
        return std::nullopt;
      },
      options.heldUntil);
  // Passing the limit also makes the edit fail, so it has to be told apart first; otherwise it
  // would be reported as a failed save instead of a refusal.
  if (failure && tooMany) return VerbResult(tooManyOf(options, *whose));
  if (failure) return *failure;
  BlockResult result{whose ? Whose{whose, userShown(options, *whose)} : Whose{}, {}};
  for (const auto& [id, outcome] : outcomes) {
    const auto lock = locks.find(id);
    // The requested end stands in when the list shows no entry for the ID.
    result.apps.push_back({id, outcome, ends.count(id) ? ends[id] : until,
                           lock != locks.end() ? std::optional(lock->second) : std::nullopt});
  }
  return VerbResult(std::move(result));
}

// Sorts the operands into those a policy sets, those under a lock and the rest, and ends blocks
// only for the rest. The answer keeps that grouping, so its order can differ from the order typed.
Expected<VerbResult> unblockOperation(BlockListStore& store, const CtlOptions& options,
                                      WallTime now) {
  std::vector<std::pair<std::string, bool>> outcomes;
  std::vector<std::string> running;
  std::vector<std::pair<std::string, WallTime>> locked;
  std::vector<std::string> heldLocked;  // locked only as the filter holds them
  std::vector<std::pair<std::string, WallTime>> managed;
  const auto policy = store.managed();
  for (const auto& id : options.operands) {
    // Everyone's or any user's: what the policy sets stands.
    if (const auto until = managedUntil(policy, id); until && *until > now) {
      managed.emplace_back(id, *until);
    }
  }
  const auto isManaged = [&](const std::string& id) {
    return std::any_of(managed.begin(), managed.end(),
                       [&](const auto& m) { return m.first == id; });
  };
  const auto failure = editBlockList(
      store, now,
      [&](PlistDictionary& vendor) -> std::optional<std::string> {
        outcomes.clear();
        running.clear();
        locked.clear();
        heldLocked.clear();
        // Gathered before anything is unblocked, as the names an ID that was not blocked may be a
        // slip of.
        for (const auto& entry : everyBlockEntry(vendor)) {
          // Another user's own block is not theirs to be reminded of.
          if (!entry.user || !options.viewer || *entry.user == *options.viewer) {
            running.push_back(entry.id);
          }
        }
        // One ID can be blocked for everyone and for several users. std::unique drops only
        // neighbouring repeats, so the sort has to come first.
        std::sort(running.begin(), running.end());
        running.erase(std::unique(running.begin(), running.end()), running.end());
        // A snapshot for finding the users of each ID; the unblocks below change vendor, not this
        // list.
        const auto list = FilterBlockList::fromVendorConfiguration(vendor);
        // The locks as the filter enforces them: one whose block it holds past its listed end,
        // the clock having been set forward, is held as long.
        std::optional<PlistDictionary> heldView;
        // The second document is built only when the filter holds some end; otherwise the locks
        // are read from vendor itself.
        if (!options.heldUntil.empty()) heldView = withHeldEnds(vendor, options.heldUntil);
        const PlistDictionary& enforced = heldView ? *heldView : vendor;
        for (const auto& id : options.operands) {
          // The policy's block stands whatever the list says: the list's own stays with it.
          if (isManaged(id)) continue;
          // Everyone's block and each user's own: a lock on any of them keeps them all.
          std::vector<BlockFor> whose = {BlockFor{}};
          for (const auto uid : usersBlocking(list, id)) {
            // What its caller may not see, an unblock does not touch.
            if (!options.viewer || uid == *options.viewer) whose.emplace_back(uid);
          }
          // The latest lock among all the blocks concerned is the one reported: with locks until
          // 18:00 and 20:00, the answer says 20:00.
          std::optional<WallTime> lock;
          // Tells the two kinds of lock apart. A lock found in enforced but not in vendor is over
          // by the list and stands only because the filter still holds it.
          bool listedLock = false;
          for (const auto& user : whose) {
            listedLock = listedLock || lockedUntil(vendor, id, now, user).has_value();
            if (const auto until = lockedUntil(enforced, id, now, user);
                until && (!lock || *until > *lock)) {
              lock = until;
            }
          }
          // Skips the whole ID: its unlocked blocks stay too, so an ID is never half unblocked.
          if (lock) {
            locked.emplace_back(id, *lock);
            if (!listedLock) heldLocked.push_back(id);
            continue;
          }
          bool was = false;
          // The call must stand left of ||. The other way round, the first block ended would make
          // was true and the remaining users' blocks would be skipped.
          for (const auto& user : whose) was = unblock(vendor, id, user) || was;
          outcomes.emplace_back(id, was);
        }
        return std::nullopt;
      },
      options.heldUntil);
  if (failure) return *failure;
  UnblockResult result;
  for (const auto& [id, until] : managed) {
    result.apps.push_back({id, UnblockOutcome::managed, until, {}});
  }
  for (const auto& [id, until] : locked) {
    const bool held = std::find(heldLocked.begin(), heldLocked.end(), id) != heldLocked.end();
    result.apps.push_back(
        {id, held ? UnblockOutcome::heldLocked : UnblockOutcome::locked, until, {}});
  }
  appendUnblocks(result, outcomes, running);
  return VerbResult(std::move(result));
}

// Adds after whatever result already holds, in the order of outcomes. Suggestions are looked up
// only for IDs that were not blocked, and running should be the names from before the unblocks.
void appendUnblocks(UnblockResult& result,
                    const std::vector<std::pair<std::string, bool>>& outcomes,
                    const std::vector<std::string>& running) {
  for (const auto& [id, was] : outcomes) {
    // An ID that was not blocked may be a slip of one that is.
    result.apps.push_back({id, was ? UnblockOutcome::unblocked : UnblockOutcome::notBlocked,
                           std::nullopt,
                           was ? std::vector<std::string>{} : nearestNames(id, running)});
  }
}

int blockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
  return printed(blockOperation(store, options, now), {now, options.json}, io);
}

int unblockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
  return printed(unblockOperation(store, options, now), {now, options.json}, io);
}

// A Failure has no exit status of its own and goes out through fail. A result, refusals included,
// is rendered to both streams and decides its status itself.
int printed(const Expected<VerbResult>& result, const RenderContext& context, CtlStreams io) {
  if (!result) return fail(io, result.failure().text());
  const auto text = render(*result, context);
  io.out << text.out;
  io.err << text.err;
  return exitStatusOf(*result);
}

std::optional<FilterBlockList> readBlockList(const BlockListStore& store, CtlStreams io) {
  auto read = store.read();
  if (!read) {
    fail(io, read.failure().text());
    return std::nullopt;
  }
  return FilterBlockList::fromVendorConfiguration(std::move(read).value());
}

std::optional<ExpiryMap> readBlocks(const BlockListStore& store, CtlStreams io) {
  const auto list = readBlockList(store, io);
  if (!list) return std::nullopt;
  // Copied out, because list ends with this function. Only the blocks for everyone are in this
  // map; those of single users are reached through readBlockList.
  return *list->expiry();
}

Expected<VerbResult> listOperation(const BlockListStore& store, const CtlOptions& options,
                                   WallTime now) {
  auto read = store.read();
  if (!read) return std::move(read).takeFailure();
  const auto vendor = std::move(read).value();
  const auto list = FilterBlockList::fromVendorConfiguration(vendor);
  // vendor, list and the policy map all live until listOf returns, which its views need. The
  // returned rows own their strings.
  return VerbResult(listOf(list, store.managed(), options, now, &vendor));
}

int listVerb(const BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
  return printed(listOperation(store, options, now), {now, options.json}, io);
}

// Goes through the blocks for everyone, then each user's own, then those only the policy sets. add
// merges a listed block with its policy entry, and keep applies the held end and decides whether
// the row is shown.
ListResult listOf(const FilterBlockList& list, const std::map<std::string, WallTime>& policy,
                  const CtlOptions& options, WallTime now, const PlistDictionary* vendor) {
  // A row names its ID by a view into the list or the policy, both alive until the end: a long
  // list is sorted as small rows, and copied once into the answer.
  struct Row {
    WallTime end;
    std::string_view id;
    BlockFor user;
    WallTime listed;  // the end the list (or the policy) gives
    bool byPolicy = false;
  };
  std::vector<Row> active;
  active.reserve(list.size() + policy.size());
  // A block the running filter holds longer, since the clock was set forward.
  const auto keep = [&](Row row, const std::string& key) {
    // With a viewer set, other users' own blocks are left out, while blocks for everyone stay.
    // Without a viewer all users' rows pass.
    if (row.user && options.viewer && *row.user != *options.viewer) return;
    // Only end is raised, so listed still tells what the list says: listed until 18:00 but held
    // until 19:00 gives an end of 19:00 beside a listed 18:00.
    if (!options.heldUntil.empty()) {
      if (const auto held = options.heldUntil.find(key);
          held != options.heldUntil.end() && held->second > row.end) {
        row.end = held->second;
      }
    }
    // Must follow the held end, or a block past its listed end that the filter still holds would
    // be missing.
    if (row.end > now && !isOwnProduct(row.id)) active.push_back(row);
  };
  // Every block once by its heldKey: the list's own, the policy's, the later end of the two;
  // set by the policy where its end is no earlier than the list's own.
  const auto add = [&](std::string_view id, BlockFor user, double seconds, const std::string& key) {
    // Both ends start equal. A policy end moves the two together; only a held end sets them apart.
    Row row{wallTimeFromSeconds(seconds), id, user, wallTimeFromSeconds(seconds)};
    if (const auto set = policy.find(key); set != policy.end() && set->second >= row.end) {
      row.end = row.listed = set->second;
      row.byPolicy = true;
    }
    keep(row, key);
  };
  // Blocks for everyone are keyed by the bare ID, a user's by heldKey. This buffer is overwritten
  // on each turn, so a row must view the list's own ID and not the key.
  std::string key;
  for (const auto& [id, seconds] : *list.expiry()) {
    key = id;
    add(id, {}, seconds, key);
  }
  for (const auto& [uid, own] : list.users()) {
    for (const auto& [id, seconds] : own) add(id, uid, seconds, heldKey(uid, id));
  }
  for (const auto& [setKey, end] : policy) {
    const auto [user, id] = splitHeldKey(setKey);
    // A null map means the user has no blocks of their own, so the policy alone sets this one and
    // it still needs a row.
    const ExpiryMap* own = user ? list.forUser(*user) : list.expiry().get();
    if (own != nullptr && own->find(id) != own->end()) continue;  // counted above
    keep(Row{end, id, user, end, true}, setKey);
  }
  // Soonest end first. The ID and the user break ties, so equal ends come out in the same order
  // each time.
  std::sort(active.begin(), active.end(), [](const Row& a, const Row& b) {
    return std::tie(a.end, a.id, a.user) < std::tie(b.end, b.id, b.user);
  });
  ListResult result;
  result.rows.reserve(active.size());
  // Each user's name is looked up once, however many blocks they have.
  std::map<std::uint32_t, std::string> names;
  for (const auto& row : active) {
    Whose whose;
    if (row.user) {
      // added is true only for a user's first row, which is when the empty name just inserted gets
      // filled; later rows reuse it.
      auto [name, added] = names.try_emplace(*row.user);
      if (added) name->second = userShown(options, *row.user);
      whose = {row.user, name->second};
    }
    result.rows.push_back(
        {std::string(row.id), row.end, row.listed, row.byPolicy, std::move(whose)});
    // The lock as the list keeps it; a policy's block is no one's to end anyway.
    if (vendor && !row.byPolicy) {
      result.rows.back().lockedUntil = lockedUntil(*vendor, row.id, now, row.user);
    }
  }
  return result;
}

int listBlocks(const FilterBlockList& list, const std::map<std::string, WallTime>& policy,
               const CtlOptions& options, WallTime now, CtlStreams io) {
  // No document is passed, so these rows carry no lock.
  const auto rows = listOf(list, policy, options, now).rows;
  ListWriter writer({now, options.json}, rows);
  for (const auto& row : rows) io.out << writer.row(row);
  io.out << writer.finish();
  return 0;
}

// Everything is checked before the profile is built or a file opened, and the first problem found
// is the answer. Without --output the document itself is returned in the result.
Expected<VerbResult> profileOperation(const CtlOptions& options, WallTime now) {
  auto end = blockEndFor(options, now);
  if (auto* refusal = std::get_if<Refusal>(&end)) return VerbResult(std::move(*refusal));
  const auto words = [](std::string text) {
    return VerbResult(Refusal{RefusalCode::badWords, {std::move(text)}});
  };
  if (!options.teamId) return words("name the team that signs the extension: --team-id");
  if (auto problem = whyNotTeamId(*options.teamId)) return words(*problem);
  // A profile is XML: its text must be UTF-8 without control characters.
  const auto plainText = [](const std::string& text) { return escaped(text) == text; };
  // An ID passes only if escaping leaves it unchanged. The message shows the escaped form, as the
  // raw one may not be printable.
  for (const auto& id : options.operands) {
    if (!plainText(id)) return words(inQuotes(escaped(id)) + " is not UTF-8 text");
  }
  ProfileRequest request{options.operands, std::get<WallTime>(end), *options.teamId};
  // A uid names the same user on every Mac only where the fleet's accounts are made alike.
  request.user = options.user;
  if (options.name) {
    if (options.name->empty() || !plainText(*options.name)) {
      return words("--name takes UTF-8 text without control characters or backslashes");
    }
    request.name = *options.name;
  }
  if (options.organization) {
    if (options.organization->empty() || !plainText(*options.organization)) {
      return words("--organization takes UTF-8 text without control characters or backslashes");
    }
    request.organization = *options.organization;
  }
  ProfileResult result{xmlPropertyList(PlistValue(configurationProfile(request))), options.output,
                       request.ids.size(), request.until, request.teamId};
  if (!options.output) return VerbResult(std::move(result));
  // Opened only once the document is complete, because "wb" empties an existing file at once.
  std::FILE* file = std::fopen(options.output->c_str(), "wb");
  if (file == nullptr) return Failure::fromErrno("cannot write " + *options.output);
  const std::string& document = result.document;
  const bool written = std::fwrite(document.data(), 1, document.size(), file) == document.size();
  // Saved right after the write, since fclose may change errno.
  const int writeError = errno;
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too: buffered bytes may reach the disk only then, so a full disk can first show here. The
  // error reported is the write's if that failed, else the one from closing.
  if (std::fclose(file) != 0 || !written) {
    return Failure{"cannot write " + *options.output, written ? errno : writeError};
  }
  // The text is in the file now; an empty document leaves only the details of it in the answer.
  result.document.clear();
  return VerbResult(std::move(result));
}

int profileVerb(const CtlOptions& options, WallTime now, CtlStreams io) {
  return printed(profileOperation(options, now), {now, options.json}, io);
}

// from_chars stops at the first character it cannot use, so "42x" yields 42 with end at the x, and
// the comparison with the text's end refuses it. A number too large for the type sets error. The
// empty check must precede text[0].
std::optional<std::int32_t> parseProcessId(std::string_view text) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size() ||
      pid < 1 || pid > 0x3fffffff) {
    return std::nullopt;
  }
  return pid;
}

// No value means the platform does not have the verb, and runCtlTyped then calls the command
// unknown. From first, it means that the run goes on.
std::optional<CtlAnswer> CtlPlatform::verb(Verb, const CtlOptions&, BlockListStore&,
                                           CtlStreams) const {
  return std::nullopt;
}
std::optional<CtlAnswer> CtlPlatform::first(const CtlOptions&, CtlStreams) const {
  return std::nullopt;
}
CtlPlatform::Window CtlPlatform::window(const std::string&, WallDuration, WallTime) const {
  return {};
}
// With this default, every user named on the command line is refused as unknown.
std::optional<std::uint32_t> CtlPlatform::userId(const std::string&) const { return std::nullopt; }
std::string CtlPlatform::userName(std::uint32_t) const { return ""; }
std::optional<std::vector<InstalledRow>> CtlPlatform::installedApps() const { return std::nullopt; }

// Matching works on IDs and names alone; the icons are found again by ID afterwards. No operand
// counts as the empty pattern.
Expected<VerbResult> installedOperation(const CtlOptions& options, std::vector<InstalledRow> apps) {
  if (options.operands.size() > 1) {
    return VerbResult(Refusal{RefusalCode::badWords, {"installed takes at most one pattern"}});
  }
  std::vector<InstalledApp> named;
  named.reserve(apps.size());
  for (const auto& app : apps) named.push_back({app.id, app.name});
  const auto matching =
      matchingApps(options.operands.empty() ? "" : options.operands.front(), named);
  // Keys and pointers refer into apps, which must not change while the map is in use. If an ID
  // occurs twice, its first row supplies the icon.
  std::map<std::string_view, const InstalledRow*> byId;
  for (const auto& app : apps) byId.emplace(app.id, &app);
  InstalledResult result;
  const auto row = [&](const InstalledApp& app) {
    const auto found = byId.find(app.id);
    return InstalledRow{app.id, app.name, found != byId.end() ? found->second->icon : ""};
  };
  for (const auto& app : matching) result.apps.push_back(row(app));
  // A pattern nothing holds may be a slip of an installed application's ID or name.
  if (result.apps.empty() && !options.operands.empty()) {
    for (const auto& app : closestApps(options.operands.front(), named)) {
      result.didYouMean.push_back(row(app));
    }
  }
  return VerbResult(std::move(result));
}
// With this default, a block that names no user is made for everyone.
std::optional<std::uint32_t> CtlPlatform::caller() const { return std::nullopt; }

CtlAnswer CtlAnswer::of(Expected<VerbResult> result, RenderContext context) {
  const int status = result ? exitStatusOf(*result) : kCtlFailed;
  return {status, std::move(result), context};
}

namespace {

// " (did you mean block?)" for a slip of a verb this platform has; "" for anything else.
std::string verbSuggestion(std::string_view typed, CommandPlatform on) {
  // Verbs of the other platform are left out, as suggesting one would lead to a second error.
  const VerbHome own = on == CommandPlatform::linux ? VerbHome::linux : VerbHome::macos;
  std::vector<std::string> names;
  for (const auto& spec : verbTable()) {
    if (spec.home == VerbHome::everywhere || spec.home == own) names.emplace_back(spec.name);
  }
  const auto nearest = nearestNames(typed, names);
  if (nearest.empty()) return "";
  std::string text = " (did you mean ";
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    // Two names read "a or b", three read "a, b or c".
    if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
    text += nearest[i];
  }
  return text + "?)";
}

}  // namespace

// Runs in a fixed order: help needs nothing, a named user is resolved before any verb sees the
// options, verbs without a store leave early, and operands and window are settled before the store
// is opened.
CtlAnswer runCtlTyped(const std::vector<std::string>& args, const CtlPlatform& platform,
                      CtlStreams io, bool asData) {
  const auto done = [](int status) { return CtlAnswer{status, std::nullopt, {}}; };
  const auto parsed = parseCtlOptions(args);
  if (!parsed) {
    io.err << "tey-filter-ctl: " << escaped(parsed.failure().what) << "\n"
           << ctlUsage(platform.platform());
    return done(kCtlBadInput);
  }
  const auto& options = *parsed;
  if (options.verb == nullptr) {
    io.err << (options.command.empty()
                   ? std::string("tey-filter-ctl: name a command\n")
                   : "tey-filter-ctl: unknown command " + escaped(options.command) +
                         verbSuggestion(options.command, platform.platform()) + "\n")
           << ctlUsage(platform.platform());
    return done(kCtlBadInput);
  }
  const VerbSpec& spec = *options.verb;
  if (spec.verb == Verb::help) {
    io.out << ctlUsage(platform.platform());
    return done(0);
  }
  const auto answered = [&](Expected<VerbResult> result, WallTime now) {
    // Elements in braces are evaluated from left to right, so the status is read before result is
    // moved from.
    CtlAnswer answer{
        result ? exitStatusOf(*result) : kCtlFailed, std::move(result), {now, options.json}};
    return answer;
  };
  CtlOptions resolved = options;
  resolved.asData = asData;
  resolved.userName = [&platform](std::uint32_t uid) { return platform.userName(uid); };
  if (options.userText) {
    const auto uid = platform.userId(*options.userText);
    if (!uid) return done(refuse(io, "no user is called " + inQuotes(*options.userText) + " here"));
    if (*uid == 0) {
      return done(refuse(io,
                         "root's processes are never under a user's own block; block for "
                         "everyone with --everyone"));
    }
    resolved.user = uid;
  }
  // These verbs get a null store and return before the operand check below, so that check does not
  // cover them.
  if (!spec.usesStore && spec.shared) {
    const WallTime now = platform.now();
    return answered(runSharedVerb(spec, nullptr, resolved, now, &platform), now);
  }
  if (auto problem = operandsProblem(spec, options.operands)) return done(refuse(io, *problem));
  // Only block falls back to the caller: run by uid 501 it blocks for that user, run by root it
  // blocks for everyone.
  if (!options.userText && !options.everyone && spec.verb == Verb::block) {
    if (const auto uid = platform.caller(); uid && *uid != 0) resolved.user = uid;
  }
  if (options.window) {
    // A schedule's block covers what is left of its window, whenever the timer could run.
    const auto length = options.forText ? parseDuration(*options.forText) : std::nullopt;
    // length is also empty when --for is not a valid duration, so that case gets the same refusal.
    if (!length || options.untilText) {
      return done(refuse(io, "--window needs --for DURATION alone"));
    }
    const WallTime now = platform.now();
    const auto window = platform.window(*options.window, *length, now);
    // A run outside the window ends with status 0, so a timer that fires late does not count as
    // failed.
    if (window.known && !window.start) {
      io.out << "the window at " << escaped(*options.window) << " for " << *options.forText
             << " is closed now; nothing is blocked\n";
      return done(0);
    }
    if (window.known) {
      // Counted from the window's start, not from now: a window at 09:00 for 2 hours, run at
      // 10:15, blocks until 11:00 and not 12:15. When the window is not known, --for stays and
      // counts from now.
      resolved.until = wallTimeFromSeconds(std::ceil(secondsSince1970(*window.start + *length)));
      resolved.forText.reset();
    }
  }
  // The platform may answer here, before the store is opened.
  if (auto answer = platform.first(resolved, io)) return std::move(*answer);
  const auto store = platform.store(resolved);
  if (spec.shared) {
    const WallTime now = platform.now();
    return answered(runSharedVerb(spec, store.get(), resolved, now, &platform), now);
  }
  // Reached only by verbs that are not shared. One the platform does not take either is reported
  // as unknown, though the parser knew it.
  if (auto answer = platform.verb(spec.verb, resolved, *store, io)) return std::move(*answer);
  io.err << "tey-filter-ctl: unknown command " << escaped(options.command) << "\n"
         << ctlUsage(platform.platform());
  return done(kCtlBadInput);
}

int printAnswer(const CtlAnswer& answer, CtlStreams io) {
  // The verb has already written its answer, so only the status is left to pass on.
  if (!answer.result) return answer.status;
  printed(*answer.result, answer.context, io);
  return answer.status;
}

int runCtl(const std::vector<std::string>& args, const CtlPlatform& platform, CtlStreams io) {
  return printAnswer(runCtlTyped(args, platform, io), io);
}

}  // namespace tey
