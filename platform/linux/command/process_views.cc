/*
 * Answers which programs on this machine hold connections or are blocked, and how one process was
 * recognised and judged. Both views turn a process id into an identity, judge it against the block
 * list with judgeIdentity and word the outcome. For the list, appRows merges processes into one
 * row per application, dataOf turns rows into result data, and appsOf reads the store and joins
 * the two; appsOperation runs that once and appsVerb repeats it for a watch. whyVerb takes a
 * single process and prints the evidence as well as the verdict. The moment of judging is passed
 * in, so one answer uses one time throughout.
 */
#include "platform/linux/command/process_views.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/escape_text.h"
#include "common/json_line.h"
#include "companion/ctl_time.h"
#include "judge/identity_judgement.h"
#include "platform/linux/command/socket_table.h"
#include "platform/linux/identity/linux_app_identity.h"
#include "platform/linux/verdict_output.h"

namespace tey {

using nlohmann::ordered_json;

namespace {

// " (alice's own block)", or nothing for everyone's.
std::string whoseWords(const CtlOptions& options, std::optional<std::uint32_t> user) {
  // No user means the block holds for everyone, so the sentence gets no addition.
  if (!user) return "";
  return " (" + userShown(options, *user) + "'s own block)";
}

// A blocked judgement must carry both blockedBy and blockedUntil, since they are dereferenced
// unchecked. Steps without a case of their own read as not blocked, which matches the watched
// standing in dataOf.
std::string verdictWords(const CtlOptions& options, const IdentityJudgement& judgement,
                         WallTime now) {
  switch (judgement.step) {
    case DecidedBy::blocked:
      return "blocked by " + judgement.blockedBy->id + " until " +
             untilText(*judgement.blockedUntil, now) + whoseWords(options, judgement.blockedFor);
    case DecidedBy::systemService:
      return "exempt: a system service";
    case DecidedBy::ownProduct:
      return "exempt: this blocker";
    default:
      return "not blocked; its connections are watched";
  }
}

// One application as the list shows it, gathered from the processes that share its first ID. The
// set of pids keeps them unique and in rising order.
struct AppRow {
  std::vector<AppId> ids;
  std::set<std::int32_t> pids;
  int connections = 0;
  DecidedBy step = DecidedBy::notBlocked;
  std::optional<WallTime> blockedUntil;  // when blocked
};

// Builds the rows in a map, so they come out sorted by key and not in the order the processes were
// met.
std::vector<AppRow> appRows(const LinuxAppIdentifier& identities, const FilterBlockList& list,
                            WallTime now) {
  const ExpiryMap& blocks = *list.expiry();
  // A blocked application shows though it holds no connection (the filter cuts them): that it
  // runs and is blocked is what a person looks for.
  std::map<std::string, AppRow> rows;
  for (const auto& process : processesWithConnections(/*alsoIdle=*/!blocks.empty())) {
    const auto identity = identities.identify(process.pid);
    // A process that cannot be identified, or has no ID, is left out; the key below needs a first
    // ID.
    if (!identity || identity->ids.empty()) continue;
    // The prefix keeps a system service apart from an ordinary program with the same first ID,
    // because the two can get different verdicts. With the ID "curl" the keys are "(system) curl"
    // and "curl".
    const std::string key =
        identity->systemService ? "(system) " + identity->ids.front().id : identity->ids.front().id;
    const auto found = rows.find(key);
    // The first process met gives the row its IDs and verdict; later ones add only their pid and
    // connections. Three processes with 2, 0 and 1 connections become one row with three pids and
    // 3 connections.
    if (found == rows.end()) {
      AppRow row;
      row.ids = identity->ids;
      const auto judgement = judgeIdentity(*identity, list, now);
      row.step = judgement.step;
      if (judgement.step == DecidedBy::blocked) row.blockedUntil = judgement.blockedUntil;
      rows.emplace(key, std::move(row));
    }
    auto& row = rows.at(key);
    row.pids.insert(process.pid);
    row.connections += process.connections;
  }
  std::vector<AppRow> out;
  // Idle processes were gathered only to find blocked applications, so a row without connections
  // is dropped unless its verdict is blocked.
  for (auto& [key, row] : rows) {
    if (row.connections > 0 || row.step == DecidedBy::blocked) out.push_back(std::move(row));
  }
  return out;
}

// Carries the verdict twice: by its exact name, and as one of four standings, where a step other
// than the three tested counts as watched. The end time is set only for a blocked row.
RunningAppData dataOf(const AppRow& row) {
  RunningAppData app;
  for (const auto& id : row.ids) app.ids.push_back({id.id, idSourceText(id)});
  app.pids.assign(row.pids.begin(), row.pids.end());
  app.connections = row.connections;
  app.verdict = std::string(decidedByName(row.step));
  using Standing = RunningAppData::Standing;
  app.standing = row.step == DecidedBy::blocked         ? Standing::blocked
                 : row.step == DecidedBy::systemService ? Standing::systemService
                 : row.step == DecidedBy::ownProduct    ? Standing::ownProduct
                                                        : Standing::watched;
  if (row.step == DecidedBy::blocked) app.blockedUntil = row.blockedUntil;
  return app;
}

// Reads the store on each call, so a repeated call sees changes to the block list. A failed read
// is handed on as the failure, before any process is looked at.
Expected<VerbResult> appsOf(const LinuxAppIdentifier& identities, const BlockListStore& store,
                            WallTime now) {
  auto read = store.read();
  if (!read) return std::move(read).takeFailure();
  const auto list = FilterBlockList::fromVendorConfiguration(std::move(read).value());
  AppsResult result;
  // Without root, /proc hides details of other users' processes, so the result records whether the
  // list can be complete.
  result.seesAll = ::geteuid() == 0;
  for (const auto& row : appRows(identities, list, now)) result.apps.push_back(dataOf(row));
  return VerbResult(std::move(result));
}

}  // namespace

Expected<VerbResult> appsOperation(const BlockListStore& store, WallTime now) {
  const LinuxAppIdentifier identities(LinuxIdentityOptions::fromEnvironment());
  return appsOf(identities, store, now);
}

int appsVerb(const BlockListStore& store, const CtlOptions& options, const TimeSource& clock,
             const std::function<bool()>& stop, CtlStreams io) {
  // One identifier serves the whole watch, while the block list and the processes are read again
  // in each round.
  const LinuxAppIdentifier identities(LinuxIdentityOptions::fromEnvironment());
  for (;;) {
    // Taken once per round, so the verdicts, the heading and the rendered times agree.
    const WallTime at = clock.now();
    const auto apps = appsOf(identities, store, at);
    if (!apps) return fail(io, apps.failure().text());
    // Moves the cursor home and clears the screen, so each round replaces the last. JSON output
    // leaves this out, since control codes and a heading would break a program reading it.
    if (options.watch && !options.json) io.out << "\033[H\033[2J" << localTimeText(at) << "\n";
    io.out << render(*apps, {at, options.json}).out << std::flush;
    if (!options.watch) return 0;
    // The wait runs on the steady clock, so setting the system time neither stretches nor cuts it.
    // Sleeping in slices of 50 ms lets stop() be noticed soon: a wait of 2 s is about 40 slices.
    const auto until = std::chrono::steady_clock::now() + *options.watch;
    while (!stop() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Being stopped is the normal end of a watch, hence success.
    if (stop()) return 0;
  }
}

int whyVerb(const BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io) {
  // The verb table checked the operand: one process id.
  const auto& text = options.operands.front();
  const auto pid = parseProcessId(text);
  if (!pid) return kCtlBadInput;
  const LinuxAppIdentifier identities(LinuxIdentityOptions::fromEnvironment());
  const auto identity = identities.identifyAfresh(*pid);
  if (!identity) return fail(io, "no process " + text + " can be read");
  // Another user's process hides its executable: a verdict without it would be a guess.
  if (identity->executable.empty()) {
    return fail(io, "the executable of process " + text + " cannot be read" +
                        (::geteuid() == 0 ? "" : "; run as root to see other users' processes"));
  }
  const auto list = readBlockList(store, io);
  if (!list) return kCtlFailed;
  const auto judgement = judgeIdentity(*identity, *list, now);
  if (options.json) {
    // Absent values are written as null and their keys stay, so a reader finds the same keys in
    // each answer. Times are seconds since 1970.
    ordered_json out = {
        {"pid", identity->pid},
        {"executable", identity->executable},
        {"cgroup", identity->cgroup},
        {"unit", identity->unit},
        {"systemService", identity->systemService},
        {"ids", appIdsJson(identity->ids)},
        {"notes", identity->notes},
        {"verdict", decidedByName(judgement.step)},
        {"blockedBy",
         judgement.blockedBy ? ordered_json(judgement.blockedBy->id) : ordered_json(nullptr)},
        {"blockedUntil", judgement.blockedUntil
                             ? ordered_json(secondsSince1970(*judgement.blockedUntil))
                             : ordered_json(nullptr)},
        {"blockedFor",
         judgement.blockedFor ? ordered_json(*judgement.blockedFor) : ordered_json(nullptr)}};
    io.out << jsonLine(out) << "\n";
    return 0;
  }
  // Paths, cgroups and unit names come from the process looked at and may hold control characters,
  // so they are escaped before they reach the terminal.
  io.out << "process " << identity->pid << ": " << escaped(identity->executable) << "\n"
         << "cgroup:  " << escaped(identity->cgroup.empty() ? "(unknown)" : identity->cgroup)
         << "\n"
         << "unit:    " << escaped(identity->unit.empty() ? "(none)" : identity->unit)
         << (identity->systemService ? "  (a system service)" : "") << "\n"
         << "IDs, strongest first:\n";
  // A user's own blocks are looked up only for a known user other than root and not for a system
  // service; otherwise own stays null and just everyone's blocks are shown.
  const ExpiryMap* own = identity->uid && *identity->uid != 0 && !identity->systemService
                             ? list->forUser(*identity->uid)
                             : nullptr;
  for (const auto& app : identity->ids) {
    io.out << "  " << escaped(app.id) << "  from " << idSourceText(app);
    // An entry counts only while its end lies after now: one ending at 1000 is no longer shown at
    // 1000. The list can still hold entries that have run out.
    if (const auto found = list->expiry()->find(app.id);
        found != list->expiry()->end() && wallTimeFromSeconds(found->second) > now) {
      io.out << "  (blocked until " << untilText(wallTimeFromSeconds(found->second), now) << ")";
    }
    // The empty iterator only fills the other branch; own is tested before it would be compared.
    // An ID can carry both remarks, one for everyone's block and one for the user's.
    if (const auto mine = own ? own->find(app.id) : ExpiryMap::const_iterator{};
        own && mine != own->end() && wallTimeFromSeconds(mine->second) > now) {
      io.out << "  (blocked until " << untilText(wallTimeFromSeconds(mine->second), now)
             << whoseWords(options, identity->uid) << ")";
    }
    io.out << "\n";
  }
  for (const auto& note : identity->notes) io.out << "  note: " << escaped(note) << "\n";
  // Shown only when both hold: the program is writable by its user and the list has the policy
  // switched on.
  if (identity->userWritable && list->guardsUserPrograms()) {
    io.out << "  note: its user could have written its program; the administrator's policy "
              "blocks such programs while any block runs\n";
  }
  io.out << "verdict: " << verdictWords(options, judgement, now) << "\n";
  return 0;
}

}  // namespace tey
