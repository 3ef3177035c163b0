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
    if (auto why = whyNotEditable(vendor)) return store.name() + ": " + *why;
    pruneExpired(vendor, now, held);
    return change(vendor);
  });
  if (edited) return std::nullopt;
  return std::move(edited).takeFailure();
}

// The users whose own blocks name id, running or not.
std::vector<std::uint32_t> usersBlocking(const FilterBlockList& list, std::string_view id) {
  std::vector<std::uint32_t> users;
  for (const auto& [uid, blocks] : list.users()) {
    if (blocks.find(id) != blocks.end()) users.push_back(uid);
  }
  std::sort(users.begin(), users.end());
  return users;
}

}  // namespace

std::string userShown(const CtlOptions& options, std::uint32_t uid) {
  if (options.userName) {
    auto name = options.userName(uid);
    if (!name.empty()) return name;
  }
  return "uid " + std::to_string(uid);
}

std::optional<WallTime> blockEndOf(const CtlOptions& options, WallTime now, CtlStreams io) {
  if (options.until) {
    if (*options.until <= now || *options.until > now + kMaxBlock) {
      refuse(io, "a block ends after now and within ten years");
      return std::nullopt;
    }
    return *options.until;
  }
  if (options.forText.has_value() == options.untilText.has_value()) {
    refuse(io, "say how long: --for DURATION or --until TIME");
    return std::nullopt;
  }
  if (options.forText) {
    const auto seconds = parseDuration(*options.forText);
    if (!seconds) {
      refuse(io, inQuotes(*options.forText) +
                     " is not a duration: write it as 90s, 45m, 2h, 1h30m, 3d or 1w "
                     "(at most ten years)");
      return std::nullopt;
    }
    // Whole seconds read better in the file.
    return wallTimeFromSeconds(std::ceil(secondsSince1970(now + *seconds)));
  }
  const auto parsed = parseUntil(*options.untilText, now);
  if (!parsed.at) {
    refuse(io, parsed.problem);
    return std::nullopt;
  }
  return *parsed.at;
}

int blockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
  const auto end = blockEndOf(options, now, io);
  if (!end) return kCtlBadInput;
  const WallTime until = *end;
  const BlockFor whose = options.user;
  if (whose && *whose == 0) {
    return refuse(io, "root's processes are never under a user's own block; block for everyone");
  }
  std::vector<std::pair<std::string, BlockOutcome>> outcomes;
  std::map<std::string, WallTime> ends;
  std::map<std::string, WallTime> locks;
  const auto failure = editBlockList(
      store, now,
      [&](PlistDictionary& vendor) -> std::optional<std::string> {
        outcomes.clear();
        locks.clear();
        for (const auto& id : options.operands) {
          outcomes.emplace_back(id, blockUntil(vendor, id, until, whose));
          // The lock covers the block as asked; a longer block already running stays unlocked
          // past that.
          if (options.locked) lockUntil(vendor, id, until, whose);
          if (const auto lock = lockedUntil(vendor, id, now, whose)) locks[id] = *lock;
        }
        if (whose && blocksOfUser(vendor, *whose) > kMaxBlocksOfAUser) {
          return userShown(options, *whose) + " would have more than " +
                 std::to_string(kMaxBlocksOfAUser) +
                 " applications blocked, the most one user's own blocks may name; nothing was "
                 "changed";
        }
        for (const auto& entry : everyBlockEntry(vendor)) {
          if (entry.user == whose) ends[entry.id] = entry.end;
        }
        return std::nullopt;
      },
      options.heldUntil);
  if (failure) return fail(io, failure->text());
  const std::string forWhom = whose ? " for " + userShown(options, *whose) : "";
  ordered_json out = ordered_json::array();
  for (const auto& [id, outcome] : outcomes) {
    const WallTime end = ends.count(id) ? ends[id] : until;
    const char* word = outcome == BlockOutcome::added      ? "added"
                       : outcome == BlockOutcome::extended ? "extended"
                                                           : "kept";
    const auto lock = locks.find(id);
    if (options.json) {
      out.push_back({{"id", id}, {"until", secondsSince1970(end)}, {"outcome", word}});
      if (lock != locks.end()) out.back()["lockedUntil"] = secondsSince1970(lock->second);
      if (whose) out.back()["user"] = *whose;
      continue;
    }
    if (outcome == BlockOutcome::kept) {
      io.out << escaped(id) << ": already blocked" << escaped(forWhom) << " until "
             << untilText(end, now) << "; a block is never shortened";
    } else {
      io.out << escaped(id) << ": blocked" << escaped(forWhom) << " until " << untilText(end, now);
    }
    if (lock != locks.end()) {
      io.out << (lock->second >= end ? "; locked: no one can end it early"
                                     : "; locked until " + dayAndTimeText(lock->second, now));
    }
    io.out << "\n";
  }
  if (options.json) io.out << jsonLine(out) << "\n";
  return 0;
}

int unblockVerb(BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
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
        for (const auto& entry : everyBlockEntry(vendor)) {
          // Another user's own block is not theirs to be reminded of.
          if (!entry.user || !options.viewer || *entry.user == *options.viewer) {
            running.push_back(entry.id);
          }
        }
        std::sort(running.begin(), running.end());
        running.erase(std::unique(running.begin(), running.end()), running.end());
        const auto list = FilterBlockList::fromVendorConfiguration(vendor);
        // The locks as the filter enforces them: one whose block it holds past its listed end,
        // the clock having been set forward, is held as long.
        std::optional<PlistDictionary> heldView;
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
          std::optional<WallTime> lock;
          bool listedLock = false;
          for (const auto& user : whose) {
            listedLock = listedLock || lockedUntil(vendor, id, now, user).has_value();
            if (const auto until = lockedUntil(enforced, id, now, user);
                until && (!lock || *until > *lock)) {
              lock = until;
            }
          }
          if (lock) {
            locked.emplace_back(id, *lock);
            if (!listedLock) heldLocked.push_back(id);
            continue;
          }
          bool was = false;
          for (const auto& user : whose) was = unblock(vendor, id, user) || was;
          outcomes.emplace_back(id, was);
        }
        return std::nullopt;
      },
      options.heldUntil);
  if (failure) return fail(io, failure->text());
  for (const auto& [id, until] : managed) {
    io.err << "tey-filter-ctl: " << escaped(id) << " is set by your administrator's policy, until "
           << untilText(until, now) << "; only a change of the policy ends it\n";
  }
  // A locked block is refused to everyone, root included: that is what locking it meant.
  for (const auto& [id, until] : locked) {
    const bool held = std::find(heldLocked.begin(), heldLocked.end(), id) != heldLocked.end();
    io.err << "tey-filter-ctl: " << escaped(id)
           << (held ? " is locked and held until " : " is locked until ") << untilText(until, now)
           << (held ? ": the clock was set forward, so the block and its lock last the real time "
                      "they had left"
                    : "")
           << "; no one can end it early, an administrator included\n";
  }
  reportUnblocks(outcomes, running, options.json, io, locked, managed);
  return locked.empty() && managed.empty() ? 0 : kCtlFailed;
}

void reportUnblocks(const std::vector<std::pair<std::string, bool>>& outcomes,
                    const std::vector<std::string>& running, bool json, CtlStreams io,
                    const std::vector<std::pair<std::string, WallTime>>& locked,
                    const std::vector<std::pair<std::string, WallTime>>& managed) {
  ordered_json out = ordered_json::array();
  for (const auto& [id, until] : managed) {
    out.push_back({{"id", id}, {"wasBlocked", true}, {"managedUntil", secondsSince1970(until)}});
  }
  for (const auto& [id, until] : locked) {
    out.push_back({{"id", id}, {"wasBlocked", true}, {"lockedUntil", secondsSince1970(until)}});
  }
  for (const auto& [id, was] : outcomes) {
    // An ID that was not blocked may be a slip of one that is.
    const auto meant = was ? std::vector<std::string>{} : nearestNames(id, running);
    if (json) {
      out.push_back({{"id", id}, {"wasBlocked", was}});
      if (!meant.empty()) out.back()["didYouMean"] = meant;
      continue;
    }
    io.out << escaped(id) << (was ? ": unblocked" : ": was not blocked");
    for (std::size_t i = 0; i < meant.size(); ++i) {
      io.out << (i == 0 ? "; did you mean " : ", or ") << escaped(meant[i]);
    }
    io.out << (meant.empty() ? "\n" : "?\n");
  }
  if (json) io.out << jsonLine(out) << "\n";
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
  return *list->expiry();
}

int listVerb(const BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
  const auto list = readBlockList(store, io);
  if (!list) return kCtlFailed;
  return listBlocks(*list, store.managed(), options, now, io);
}

int listBlocks(const FilterBlockList& list, const std::map<std::string, WallTime>& policy,
               const CtlOptions& options, WallTime now, CtlStreams io) {
  // A row names its ID by a view into the list or the policy, both alive until the end: a long
  // list costs one small row per block, not a copy of it.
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
    if (row.user && options.viewer && *row.user != *options.viewer) return;
    if (!options.heldUntil.empty()) {
      if (const auto held = options.heldUntil.find(key);
          held != options.heldUntil.end() && held->second > row.end) {
        row.end = held->second;
      }
    }
    if (row.end > now && !isOwnProduct(row.id)) active.push_back(row);
  };
  // Every block once by its heldKey: the list's own, the policy's, the later end of the two;
  // set by the policy where its end is no earlier than the list's own.
  const auto add = [&](std::string_view id, BlockFor user, double seconds, const std::string& key) {
    Row row{wallTimeFromSeconds(seconds), id, user, wallTimeFromSeconds(seconds)};
    if (const auto set = policy.find(key); set != policy.end() && set->second >= row.end) {
      row.end = row.listed = set->second;
      row.byPolicy = true;
    }
    keep(row, key);
  };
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
    const ExpiryMap* own = user ? list.forUser(*user) : list.expiry().get();
    if (own != nullptr && own->find(id) != own->end()) continue;  // counted above
    keep(Row{end, id, user, end, true}, setKey);
  }
  std::sort(active.begin(), active.end(), [](const Row& a, const Row& b) {
    return std::tie(a.end, a.id, a.user) < std::tie(b.end, b.id, b.user);
  });
  if (options.json) {
    // One array on one line, written a row at a time.
    io.out << '[';
    bool first = true;
    for (const auto& row : active) {
      ordered_json out = {{"id", row.id},
                          {"until", secondsSince1970(row.end)},
                          {"untilText", localTimeText(row.end)},
                          {"secondsLeft", (row.end - now).count()}};
      if (row.end > row.listed) out["listedUntil"] = secondsSince1970(row.listed);
      if (row.byPolicy) out["managed"] = true;
      if (row.user) {
        out["user"] = *row.user;
        out["userName"] = userShown(options, *row.user);
      }
      io.out << (first ? "" : ",") << jsonLine(out);
      first = false;
    }
    io.out << "]\n";
    return 0;
  }
  if (active.empty()) {
    io.out << "No application is blocked.\n";
    return 0;
  }
  for (const auto& row : active) {
    io.out << escaped(row.id) << "  blocked";
    if (row.user) io.out << " for " << escaped(userShown(options, *row.user));
    io.out << " until " << untilText(row.end, now);
    if (row.end > row.listed) {
      io.out << "; the clock was set forward, so it lasts the real time it had left (the list "
                "says until "
             << dayAndTimeText(row.listed, now) << ")";
    }
    if (row.byPolicy) io.out << "; set by your administrator's policy";
    io.out << "\n";
  }
  return 0;
}

int profileVerb(const CtlOptions& options, WallTime now, CtlStreams io) {
  const auto end = blockEndOf(options, now, io);
  if (!end) return kCtlBadInput;
  if (!options.teamId) return refuse(io, "name the team that signs the extension: --team-id");
  if (auto problem = whyNotTeamId(*options.teamId)) return refuse(io, *problem);
  // A profile is XML: its text must be UTF-8 without control characters.
  const auto plainText = [](const std::string& text) { return escaped(text) == text; };
  for (const auto& id : options.operands) {
    if (!plainText(id)) return refuse(io, inQuotes(escaped(id)) + " is not UTF-8 text");
  }
  ProfileRequest request{options.operands, *end, *options.teamId};
  // A uid names the same user on every Mac only where the fleet's accounts are made alike.
  request.user = options.user;
  if (options.name) {
    if (options.name->empty() || !plainText(*options.name)) {
      return refuse(io, "--name takes UTF-8 text without control characters or backslashes");
    }
    request.name = *options.name;
  }
  if (options.organization) {
    if (options.organization->empty() || !plainText(*options.organization)) {
      return refuse(io,
                    "--organization takes UTF-8 text without control characters or backslashes");
    }
    request.organization = *options.organization;
  }
  const std::string document = xmlPropertyList(PlistValue(configurationProfile(request)));
  if (!options.output) {
    io.out << document;
    return 0;
  }
  std::FILE* file = std::fopen(options.output->c_str(), "wb");
  if (file == nullptr)
    return fail(io, Failure::fromErrno("cannot write " + *options.output).text());
  const bool written = std::fwrite(document.data(), 1, document.size(), file) == document.size();
  const int writeError = errno;
  if (std::fclose(file) != 0 || !written) {
    return fail(io,
                Failure{"cannot write " + *options.output, written ? errno : writeError}.text());
  }
  io.out << "wrote " << escaped(*options.output) << ": the filter with " << request.ids.size()
         << " block(s) until " << localTimeText(*end) << ", for the team " << request.teamId
         << "\n";
  return 0;
}

std::optional<std::int32_t> parseProcessId(std::string_view text) {
  std::int32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size() ||
      pid < 1 || pid > 0x3fffffff) {
    return std::nullopt;
  }
  return pid;
}

int runCtl(const std::vector<std::string>& args, const CtlPlatform& platform, CtlStreams io) {
  const auto parsed = parseCtlOptions(args);
  if (const auto* bad = std::get_if<BadInput>(&parsed)) {
    io.err << "tey-filter-ctl: " << escaped(bad->message) << "\n" << ctlUsage(platform.platform);
    return kCtlBadInput;
  }
  const auto& options = std::get<CtlOptions>(parsed);
  if (options.verb == nullptr) {
    io.err << (options.command.empty()
                   ? std::string("tey-filter-ctl: name a command\n")
                   : "tey-filter-ctl: unknown command " + escaped(options.command) + "\n")
           << ctlUsage(platform.platform);
    return kCtlBadInput;
  }
  const VerbSpec& spec = *options.verb;
  if (spec.verb == Verb::help) {
    io.out << ctlUsage(platform.platform);
    return 0;
  }
  CtlOptions resolved = options;
  resolved.userName = platform.userName;
  if (options.userText) {
    const auto uid = platform.userId ? platform.userId(*options.userText) : std::nullopt;
    if (!uid) return refuse(io, "no user is called " + inQuotes(*options.userText) + " here");
    if (*uid == 0) {
      return refuse(io,
                    "root's processes are never under a user's own block; block for everyone "
                    "with --everyone");
    }
    resolved.user = uid;
  }
  if (!spec.usesStore && spec.shared) {
    return runSharedVerb(spec, nullptr, resolved, platform.clock->now(), io);
  }
  if (auto problem = operandsProblem(spec, options.operands)) return refuse(io, *problem);
  if (!options.userText && !options.everyone && spec.verb == Verb::block && platform.caller) {
    if (const auto uid = platform.caller(); uid != 0) resolved.user = uid;
  }
  if (options.window) {
    // A schedule's block covers what is left of its window, whenever the timer could run.
    const auto length = options.forText ? parseDuration(*options.forText) : std::nullopt;
    if (!length || options.untilText) return refuse(io, "--window needs --for DURATION alone");
    const WallTime now = platform.clock->now();
    const auto window =
        platform.window ? platform.window(*options.window, *length, now) : CtlPlatform::Window{};
    if (window.known && !window.start) {
      io.out << "the window at " << escaped(*options.window) << " for " << *options.forText
             << " is closed now; nothing is blocked\n";
      return 0;
    }
    if (window.known) {
      resolved.until = wallTimeFromSeconds(std::ceil(secondsSince1970(*window.start + *length)));
      resolved.forText.reset();
    }
  }
  if (platform.first) {
    if (const auto status = platform.first(resolved, io)) return *status;
  }
  const auto store = platform.store(resolved);
  if (spec.shared) return runSharedVerb(spec, store.get(), resolved, platform.clock->now(), io);
  if (const auto status = platform.verb(spec.verb, resolved, *store, io)) return *status;
  io.err << "tey-filter-ctl: unknown command " << escaped(options.command) << "\n"
         << ctlUsage(platform.platform);
  return kCtlBadInput;
}

}  // namespace tey
