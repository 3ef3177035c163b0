/*
 * Turns the results of verbs into text for a person, JSON for a script, or the protocol's JSON,
 * and reads the last of these back. render and exitStatusOf visit the result variant to give the
 * command its output and its exit status. resultJson writes an object with a single key that names
 * the kind of result, and resultFromJson chooses its reader by that key. Both directions share the
 * word tables, so a change to a table changes writing and reading together. A ListWriter sees all
 * rows first, then takes them one at a time, and finish closes the list.
 */
#include "companion/verb_results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <tuple>

#include "common/escape_text.h"
#include "common/json_line.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_time.h"

namespace tey {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Merges several lambdas into one visitor by inheriting all their call operators. Overload
// resolution then picks the lambda for the exact type over a generic one, which exitStatusOf
// relies on.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the lambda types, which cannot be written out, from the braces at the place of use.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The codes as the protocol spells them; an unknown one from a newer filter is read as words.
struct CodeName {
  RefusalCode code;
  std::string_view name;
};
// Searched by code in codeName and by name in codeNamed. A new RefusalCode needs a row here, or it
// is sent under the name badWords.
constexpr CodeName kCodeNames[] = {
    {RefusalCode::badWords, "badWords"},
    {RefusalCode::sayHowLong, "sayHowLong"},
    {RefusalCode::notADuration, "notADuration"},
    {RefusalCode::badTime, "badTime"},
    {RefusalCode::endOutOfRange, "endOutOfRange"},
    {RefusalCode::rootsOwnBlock, "rootsOwnBlock"},
    {RefusalCode::tooManyOfUser, "tooManyOfUser"},
    {RefusalCode::notAllowed, "notAllowed"},
    {RefusalCode::callerGone, "callerGone"},
    {RefusalCode::listUnreadable, "listUnreadable"},
    {RefusalCode::notACommandHere, "notACommandHere"},
    {RefusalCode::forAndUntil, "forAndUntil"},
    {RefusalCode::othersOwnBlock, "othersOwnBlock"},
};

std::string_view codeName(RefusalCode code) {
  for (const auto& entry : kCodeNames) {
    if (entry.code == code) return entry.name;
  }
  // For a code without a row. The text of badWords is the first value alone, so the receiver still
  // has words to show.
  return "badWords";
}

// Nothing for an unknown name; resultFromJson then falls back to badWords and the values that came
// along.
std::optional<RefusalCode> codeNamed(std::string_view name) {
  for (const auto& entry : kCodeNames) {
    if (entry.name == name) return entry.code;
  }
  return std::nullopt;
}

// Indexed by the number of a BlockOutcome when writing and turned back by named when reading, so
// the order here must be that of the enumerators.
constexpr std::string_view kOutcomeWords[] = {"added", "extended", "kept"};
// Tied to the order of UnblockOutcome in the same way.
constexpr std::string_view kUnblockWords[] = {"unblocked", "notBlocked", "locked", "heldLocked",
                                              "managed"};

// The position of the word becomes the enumerator: "kept" stands at index 2 of kOutcomeWords and
// gives static_cast<BlockOutcome>(2). A word that is not in the table gives nothing, which callers
// treat as an unreadable result.
template <class E, std::size_t N>
std::optional<E> named(const std::string_view (&words)[N], std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A refusal read from JSON may carry fewer values than its sentence uses, so an index past the end
// gives an empty string. That string is static because a reference is returned.
const std::string& valueAt(const Refusal& refusal, std::size_t i) {
  static const std::string none;
  return i < refusal.values.size() ? refusal.values[i] : none;
}

// Begins with a space so that it can be appended to a sentence, and is empty for a block on
// everyone. The name is not escaped here; renderBlock does that.
std::string forWhom(const Whose& whose) {
  return whose.user ? " for " + whose.userName : std::string();
}

// Reading the protocol's JSON: a field of the wrong kind reads as missing.
std::string stringAt(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}
// Keeps a missing field apart from an empty one, which stringAt does not. The status needs this,
// since the mere presence of failedAt or blockListProblem changes what is said.
std::optional<std::string> optionalStringAt(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}
// Accepts whole and fractional seconds; a number that is not finite counts as missing, since no
// moment can be made from it.
std::optional<WallTime> momentAt(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number() || !std::isfinite(found->get<double>())) {
    return std::nullopt;
  }
  return wallTimeFromSeconds(found->get<double>());
}
// A missing flag is the same as false, so writers may leave a false flag out, as rowData does with
// managed.
bool flagAt(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}
// The unsigned test turns away negative and fractional numbers. The limit leaves out 0xffffffff,
// which as (uid_t)-1 means no user in Unix calls, and larger numbers, which the cast would cut:
// 4294967296 would become 0, root's uid.
std::optional<std::uint32_t> uidAt(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto uid = found->get<std::uint64_t>();
  if (uid >= 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

// A block on everyone writes neither key, and whoseAt reads a missing user back as everyone.
void putWhose(ordered_json& out, const Whose& whose) {
  if (!whose.user) return;
  out["user"] = *whose.user;
  out["userName"] = whose.userName;
}
Whose whoseAt(const json& object) {
  Whose whose{uidAt(object, "user"), {}};
  // The name is read only beside a valid uid, so a name alone does not make a block look like one
  // user's own.
  if (whose.user) whose.userName = stringAt(object, "userName");
  return whose;
}

// The protocol's form of a row. The optional facts are written only where they hold, and rowFrom
// fills in the rest.
ordered_json rowData(const BlockRowData& row) {
  ordered_json out = {{"id", row.id},
                      {"until", secondsSince1970(row.until)},
                      {"listedUntil", secondsSince1970(row.listedUntil)}};
  if (row.managed) out["managed"] = true;
  if (row.lockedUntil) out["lockedUntil"] = secondsSince1970(*row.lockedUntil);
  putWhose(out, row.whose);
  return out;
}

// A row needs an ID and an end; without either it is refused as a whole, and resultFromJson then
// refuses the whole list.
std::optional<BlockRowData> rowFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  BlockRowData row;
  row.id = stringAt(object, "id");
  const auto until = momentAt(object, "until");
  if (row.id.empty() || !until) return std::nullopt;
  row.until = *until;
  // Without the field the listed end equals the real one, so ListWriter adds no note about the
  // clock.
  row.listedUntil = momentAt(object, "listedUntil").value_or(*until);
  row.managed = flagAt(object, "managed");
  row.lockedUntil = momentAt(object, "lockedUntil");
  row.whose = whoseAt(object);
  return row;
}

// Gives one array for scripts or one line per application for a person. The outcome kept is a
// success too, but its line says that the request did not shorten the block.
RenderedText renderBlock(const BlockResult& result, const RenderContext& context) {
  RenderedText text;
  if (context.json) {
    ordered_json out = ordered_json::array();
    for (const auto& app : result.apps) {
      out.push_back({{"id", app.id},
                     {"until", secondsSince1970(app.until)},
                     {"outcome", kOutcomeWords[static_cast<int>(app.outcome)]}});
      // back() is the object pushed just before; the optional keys are added to it only where
      // there is something to tell.
      if (app.lockedUntil) out.back()["lockedUntil"] = secondsSince1970(*app.lockedUntil);
      if (result.whose.user) out.back()["user"] = *result.whose.user;
    }
    text.out = jsonLine(out) + "\n";
    return text;
  }
  const std::string whom = forWhom(result.whose);
  for (const auto& app : result.apps) {
    if (app.outcome == BlockOutcome::kept) {
      text.out += escaped(app.id) + ": already blocked" + escaped(whom) + " until " +
                  untilText(app.until, context.now) + "; a block is never shortened";
    } else {
      text.out += escaped(app.id) + ": blocked" + escaped(whom) + " until " +
                  untilText(app.until, context.now);
    }
    // A lock that lasts as long as the block needs no moment of its own. With a block until 18:00,
    // a lock until 18:00 says that no one can end it early, while a lock until 12:00 names 12:00.
    if (app.lockedUntil) {
      text.out += *app.lockedUntil >= app.until
                      ? "; locked: no one can end it early"
                      : "; locked until " + dayAndTimeText(*app.lockedUntil, context.now);
    }
    text.out += "\n";
  }
  return text;
}

// Splits the answer over both streams: refusals go to err, the rest to out, and one call can fill
// both. Policy blocks come first, then locked ones, then the remaining applications in the order
// of the result.
RenderedText renderUnblock(const UnblockResult& result, const RenderContext& context) {
  RenderedText text;
  // Collects pointers into result.apps, which stay valid because the result outlives this call.
  const auto with = [&](UnblockOutcome outcome) {
    std::vector<const UnblockedApp*> apps;
    for (const auto& app : result.apps) {
      if (app.outcome == outcome) apps.push_back(&app);
    }
    return apps;
  };
  // An end that was not sent becomes the default WallTime, so the empty optional is not
  // dereferenced.
  const auto at = [](const UnblockedApp& app) { return app.until.value_or(WallTime{}); };
  for (const auto* app : with(UnblockOutcome::managed)) {
    text.err += std::string(context.program) + escaped(app->id) +
                " is set by your administrator's policy, until " +
                untilText(at(*app), context.now) + "; only a change of the policy ends it\n";
  }
  // A locked block is refused to everyone, root included: that is what locking it meant.
  std::vector<const UnblockedApp*> locked;
  // One pass over both kinds of lock keeps them in the order of the result; two calls of with
  // would group them by kind instead.
  for (const auto& app : result.apps) {
    if (app.outcome == UnblockOutcome::locked || app.outcome == UnblockOutcome::heldLocked) {
      locked.push_back(&app);
    }
  }
  for (const auto* app : locked) {
    // A held lock outlasts the end that was written down, so its message has to explain the clock,
    // or the later moment would look wrong.
    const bool held = app->outcome == UnblockOutcome::heldLocked;
    text.err += std::string(context.program) + escaped(app->id) +
                (held ? " is locked and held until " : " is locked until ") +
                untilText(at(*app), context.now) +
                (held ? ": the clock was set forward, so the block and its lock last the real time "
                        "they had left"
                      : "") +
                "; no one can end it early, an administrator included\n";
  }
  // Refused applications appear in the JSON as well as on err, told apart by managedUntil or
  // lockedUntil. The array is filled in either mode but printed only for JSON.
  ordered_json out = ordered_json::array();
  for (const auto* app : with(UnblockOutcome::managed)) {
    out.push_back(
        {{"id", app->id}, {"wasBlocked", true}, {"managedUntil", secondsSince1970(at(*app))}});
  }
  for (const auto* app : locked) {
    out.push_back(
        {{"id", app->id}, {"wasBlocked", true}, {"lockedUntil", secondsSince1970(at(*app))}});
  }
  for (const auto& app : result.apps) {
    const bool was = app.outcome == UnblockOutcome::unblocked;
    // Passes over the refused outcomes, which were dealt with above.
    if (!was && app.outcome != UnblockOutcome::notBlocked) continue;
    if (context.json) {
      out.push_back({{"id", app.id}, {"wasBlocked", was}});
      if (!app.didYouMean.empty()) out.back()["didYouMean"] = app.didYouMean;
      continue;
    }
    text.out += escaped(app.id) + (was ? ": unblocked" : ": was not blocked");
    // Two suggestions read "; did you mean A, or B?". The question mark goes with the line end
    // below and is left out where nothing was suggested.
    for (std::size_t i = 0; i < app.didYouMean.size(); ++i) {
      text.out += (i == 0 ? "; did you mean " : ", or ") + escaped(app.didYouMean[i]);
    }
    text.out += app.didYouMean.empty() ? "\n" : "?\n";
  }
  if (context.json) text.out += jsonLine(out) + "\n";
  return text;
}

// The text tests the states in order, and the first three end the answer: running but unreachable,
// failed, not running. Only a filter that runs and can be reached gets the notes about its block
// list.
RenderedText renderStatus(const FilterStatus& status, const RenderContext& context) {
  RenderedText text;
  if (context.json) {
    ordered_json out = {{"running", status.running}};
    // In this JSON "reachable" is written only as false, and the pid only beside it. resultJson
    // spells the same fact as "unreachable": true, so the two forms are not interchangeable.
    if (status.unreachable) {
      out["reachable"] = false;
      if (status.pid) out["pid"] = *status.pid;
    }
    if (status.failedAt) {
      out["failedAt"] = *status.failedAt;
      // The time of the failure decides whether one is reported; where its kind is missing, the
      // word "failed" takes its place.
      out["failure"] = status.failure.value_or("failed");
    }
    if (status.blockListProblem) out["blockListProblem"] = *status.blockListProblem;
    if (status.blockListStandIn) out["blockListStandIn"] = *status.blockListStandIn;
    text.out = jsonLine(out) + "\n";
    return text;
  }
  if (status.unreachable) {
    text.out = "The filter is running (pid " + std::to_string(status.pid.value_or(0)) +
               ") but cannot be reached at " + status.control + " (" + status.unreachableWhy +
               "). It makes its socket again within a second; if this lasts, restart it: sudo "
               "systemctl restart tey-filter\n";
    return text;
  }
  // Both conditions count: a filter that runs again is not reported as failed even if failedAt is
  // still set. The JSON above gives failedAt in either case.
  if (!status.running && status.failedAt) {
    text.out = "The filter is not running: its service failed (" +
               status.failure.value_or("failed") + ") at " + *status.failedAt +
               " and is not started again, so no connection is filtered. Why: journalctl -u "
               "tey-filter -p err; start it: sudo systemctl restart tey-filter\n";
    return text;
  }
  if (!status.running) {
    text.out = "The filter is not running. Start it: sudo systemctl start tey-filter\n";
    return text;
  }
  text.out = "The filter is running.\n";
  // This note and the next are independent, and both may follow the first line.
  if (status.blockListStandIn) {
    text.out += "Its block list is missing: " + *status.blockListStandIn +
                ". The blocks it enforced last, as its state keeps them, stay in force; the next "
                "change writes them into a new file, and an empty list lifts them.\n";
  }
  if (status.blockListProblem) {
    text.out += "Its block list cannot be read: " + *status.blockListProblem +
                ". It goes on with the last list it read whole, and refuses changes until the "
                "file can be read again.\n";
  }
  return text;
}

// The JSON holds only the matches, so no match gives an empty array; the suggestions appear in the
// text alone.
RenderedText renderInstalled(const InstalledResult& installed, const RenderContext& context) {
  RenderedText text;
  if (context.json) {
    ordered_json list = ordered_json::array();
    for (const auto& app : installed.apps) {
      list.push_back({{"id", app.id}, {"name", app.name}, {"icon", app.icon}});
    }
    text.out = jsonLine(list) + "\n";
    return text;
  }
  if (installed.apps.empty()) {
    text.out = "No installed application matches.";
    for (std::size_t i = 0; i < installed.didYouMean.size(); ++i) {
      const auto& app = installed.didYouMean[i];
      // Three suggestions read "Did you mean A, B or C?". The test for the first comes before the
      // test for the last, so a single suggestion still opens the question.
      text.out += i == 0 ? " Did you mean " : i + 1 == installed.didYouMean.size() ? " or " : ", ";
      text.out += escaped(app.id) + " (" + escaped(app.name) + ")";
    }
    text.out += installed.didYouMean.empty() ? "\n" : "?\n";
    return text;
  }
  std::size_t width = 0;
  // Measured on the escaped ID, since that is what gets printed and its length may differ from the
  // raw one. As each ID was measured, the padding below cannot drop under two spaces.
  for (const auto& app : installed.apps) width = std::max(width, escaped(app.id).size());
  for (const auto& app : installed.apps) {
    const auto id = escaped(app.id);
    text.out += id + std::string(width + 2 - id.size(), ' ') + escaped(app.name) + "\n";
  }
  return text;
}

// Shared by the script's JSON and the protocol's. An unknown next run is written as null, which
// momentAt reads back as missing because it is no number.
ordered_json scheduleJson(const ScheduleRowData& s) {
  return {{"name", s.name},
          {"ids", s.ids},
          {"on", s.on},
          {"for", s.duration},
          {"next", s.next ? ordered_json(secondsSince1970(*s.next)) : ordered_json(nullptr)}};
}

RenderedText renderSchedules(const ScheduleListResult& list, const RenderContext& context) {
  RenderedText text;
  if (context.json) {
    ordered_json out = ordered_json::array();
    for (const auto& s : list.schedules) out.push_back(scheduleJson(s));
    text.out = jsonLine(out) + "\n";
    return text;
  }
  if (list.schedules.empty()) {
    text.out = "No block is scheduled.\n";
    return text;
  }
  for (const auto& s : list.schedules) {
    // The IDs are said only when the name does not say them already.
    std::string ids;
    // A schedule named "org.example.Chat" that blocks just that ID leaves it out; one named "work"
    // with two IDs prints "work: A and B blocked for 3h at" and so on.
    if (s.ids != std::vector<std::string>{s.name}) {
      for (std::size_t i = 0; i < s.ids.size(); ++i) {
        ids += (i == 0 ? "" : i + 1 == s.ids.size() ? " and " : ", ") + escaped(s.ids[i]);
      }
      // The sentence goes on with "blocked", so the separating space belongs to the IDs and
      // vanishes with them.
      ids += " ";
    }
    text.out += s.name + ": " + ids + "blocked for " + s.duration + " at " + s.on;
    if (s.next) text.out += " (next: " + dayAndTimeText(*s.next, context.now) + ")";
    text.out += "\n";
  }
  return text;
}

// The result holds at most 511 characters: snprintf cuts what is longer and still ends the string.
// The values go to a C variadic function, so strings must be passed as c_str() and numbers must
// fit the format.
template <class... Values>
std::string formatted(const char* format, Values... values) {
  char line[512];
  std::snprintf(line, sizeof(line), format, values...);
  return line;
}

ordered_json appJson(const RunningAppData& app) {
  ordered_json ids = ordered_json::array();
  for (const auto& id : app.ids) ids.push_back({{"id", id.id}, {"source", id.source}});
  const auto* first = app.ids.empty() ? nullptr : &app.ids.front();
  // The first ID is repeated at the top level for readers that want just one; an application
  // without IDs gets empty strings there.
  return {{"id", first ? first->id : ""},
          {"source", first ? first->source : ""},
          {"ids", std::move(ids)},
          {"pids", app.pids},
          {"connections", app.connections},
          {"verdict", app.verdict},
          {"blockedUntil", app.blockedUntil ? ordered_json(secondsSince1970(*app.blockedUntil))
                                            : ordered_json(nullptr)}};
}

// The JSON lists all applications of the result, those without an ID included; the table leaves
// these out.
RenderedText renderApps(const AppsResult& result, const RenderContext& context) {
  RenderedText text;
  if (context.json) {
    ordered_json list = ordered_json::array();
    for (const auto& app : result.apps) list.push_back(appJson(app));
    text.out = jsonLine(list) + "\n";
    return text;
  }
  if (result.apps.empty()) {
    // Without a view of all processes an empty list proves little, so the sentence says that it
    // covers only what this user may see.
    text.out = std::string("No application has a network connection") +
               (result.seesAll ? "" : " that this user may see (run as root to see all)") +
               ", and none that is blocked runs.\n";
    return text;
  }
  // The column widths must match those of the rows below. They are minimums, so a longer value
  // shifts the rest of its line and is not cut at the column.
  text.out =
      formatted("%-40s %-12s %-16s %5s  %s\n", "APPLICATION", "SOURCE", "PIDS", "CONN", "STATE");
  for (const auto& app : result.apps) {
    // The row and its list of further IDs both take ids.front() for granted.
    if (app.ids.empty()) continue;
    std::string pids;
    for (const auto pid : app.pids) {
      if (!pids.empty()) pids += ',';
      pids += std::to_string(pid);
    }
    std::string state = "watched";
    using Standing = RunningAppData::Standing;
    // The text names the end of the block, so the state is given as blocked only where that end is
    // present.
    if (app.standing == Standing::blocked && app.blockedUntil) {
      state = "blocked until " + untilText(*app.blockedUntil, context.now);
    } else if (app.standing == Standing::systemService) {
      state = "exempt (system service)";
    } else if (app.standing == Standing::ownProduct) {
      state = "exempt (this blocker)";
    }
    // The state can be longer than a formatted line holds; it goes on its own.
    text.out += formatted("%-40s %-12s %-16s %5d  ", escaped(app.ids.front().id).c_str(),
                          app.ids.front().source.c_str(), pids.c_str(), app.connections) +
                state + "\n";
    // Starts at 1 because the first ID already stands in the row itself.
    for (std::size_t i = 1; i < app.ids.size(); ++i) {
      text.out += "  also " + escaped(app.ids[i].id) + " (" + app.ids[i].source + ")\n";
    }
  }
  return text;
}

// The JSON reduces managed to a boolean and adds the organization only where it is known.
RenderedText renderExtension(const ExtensionStatus& status, const RenderContext& context) {
  RenderedText text;
  if (context.json) {
    ordered_json out = {{"extensionActive", status.extensionActive},
                        {"awaitingApproval", status.awaitingApproval},
                        {"filterInstalled", status.filterInstalled},
                        {"filterEnabled", status.filterEnabled},
                        {"managed", status.managed.has_value()}};
    if (status.managed && status.managed->organization) {
      out["organization"] = *status.managed->organization;
    }
    out["blocks"] = status.blocks;
    text.out = jsonLine(out) + "\n";
    return text;
  }
  // The first condition that holds decides: an active extension is called active even if the other
  // flags are set as well. extensionFound counts only once active and waiting are ruled out.
  text.out = std::string("system extension: ") +
             (status.extensionActive    ? "active"
              : status.awaitingApproval ? "waiting for approval in System Settings"
              : status.extensionFound   ? "installed, not active"
                                        : "not installed (run: tey-filter-ctl install)") +
             "\nfilter:           " +
             (!status.filterInstalled ? "not installed"
              : status.filterEnabled  ? "enabled"
                                      : "disabled") +
             "\nblocks in force:  " + std::to_string(status.blocks) + "\n";
  if (status.managed) text.out += "managed:          " + managedText(*status.managed) + "\n";
  return text;
}

}  // namespace

// Written by hand because managed is compared through a tuple of three of its members. A field
// added to ExtensionStatus has to go into both std::tie lists, or two statuses that differ only
// there compare equal.
bool ExtensionStatus::operator==(const ExtensionStatus& other) const {
  // Keeps "not managed" as an empty optional, which is equal only to another empty one and not to
  // a managed filter without an organization.
  const auto facts = [](const std::optional<FilterConfigurationFacts>& managed) {
    return managed ? std::optional(
                         std::tuple(managed->ours, managed->organization, managed->saveDenied))
                   : std::nullopt;
  };
  return std::tie(extensionFound, extensionActive, awaitingApproval, filterInstalled, filterEnabled,
                  blocks) == std::tie(other.extensionFound, other.extensionActive,
                                      other.awaitingApproval, other.filterInstalled,
                                      other.filterEnabled, other.blocks) &&
         facts(managed) == facts(other.managed);
}

// True as soon as one application was refused, even if others were unblocked. An outcome that is
// neither of the two named counts as a refusal; no applications means no refusal.
bool UnblockResult::refused() const {
  return std::any_of(apps.begin(), apps.end(), [](const UnblockedApp& app) {
    return app.outcome != UnblockOutcome::unblocked && app.outcome != UnblockOutcome::notBlocked;
  });
}

// An application that was not blocked does not make unblock fail, since the wanted state holds.
// Results without a lambda of their own end in the generic one and give 0.
int exitStatusOf(const VerbResult& result) {
  return std::visit(
      Overloaded{
          [](const UnblockResult& unblock) { return unblock.refused() ? kCtlFailed : 0; },
          [](const FilterStatus& status) {
            return status.running && !status.unreachable ? 0 : kCtlFailed;
          },
          [](const Refusal& refusal) {
            // The listed codes are requests that were understood but turned down or could not be
            // carried out. The others blame the words given, and a code added later joins them
            // unless it is listed here.
            switch (refusal.code) {
              case RefusalCode::tooManyOfUser:
              case RefusalCode::notAllowed:
              case RefusalCode::othersOwnBlock:
              case RefusalCode::callerGone:
              case RefusalCode::listUnreadable:
                return kCtlFailed;
              default:
                return kCtlBadInput;
            }
          },
          [](const auto&) { return 0; },
      },
      result);
}

// The values are positional, so whoever makes a refusal must keep their order: tooManyOfUser with
// "user1" and "50" reads "user1 would have more than 50 applications blocked". The result is not
// escaped; render does that for the whole sentence.
std::string refusalText(const Refusal& refusal) {
  switch (refusal.code) {
    case RefusalCode::badWords:
    case RefusalCode::badTime:
      return valueAt(refusal, 0);
    case RefusalCode::sayHowLong:
      return "say how long: --for DURATION or --until TIME";
    case RefusalCode::forAndUntil:
      return "--for and --until both say when the block ends: give only one of them";
    case RefusalCode::othersOwnBlock:
      return valueAt(refusal, 0) + " is " + valueAt(refusal, 1) +
             "'s own block, which they chose for themselves, not yours; nothing was changed";
    case RefusalCode::notADuration:
      return inQuotes(valueAt(refusal, 0)) +
             " is not a duration: write it as 90s, 45m, 2h, 1h30m, 3d or 1w (at most ten years)";
    case RefusalCode::endOutOfRange:
      return "a block ends after now and within ten years";
    case RefusalCode::rootsOwnBlock:
      return "root's processes are never under a user's own block; block for everyone";
    case RefusalCode::tooManyOfUser:
      return valueAt(refusal, 0) + " would have more than " + valueAt(refusal, 1) +
             " applications blocked, the most one user's own blocks may name; nothing was "
             "changed";
    case RefusalCode::notAllowed:
      // Joined without a space, so the second value has to bring its own separator.
      return valueAt(refusal, 0) + valueAt(refusal, 1);
    case RefusalCode::callerGone:
      return "the filter refused the request: the asking process has gone";
    case RefusalCode::listUnreadable:
      return "cannot change the block list: " + valueAt(refusal, 0) +
             "; nothing was changed. The filter goes on with the last list it read whole until "
             "the file can be read again";
    case RefusalCode::notACommandHere:
      return valueAt(refusal, 0) + " is not a command here";
  }
  // For a code outside the cases: the first value, as for badWords.
  return valueAt(refusal, 0);
}

// Only unblock and refusals write to err; the other kinds put their whole answer in out, whether
// text or JSON.
RenderedText render(const VerbResult& result, const RenderContext& context) {
  return std::visit(
      Overloaded{
          [&](const BlockResult& block) { return renderBlock(block, context); },
          [&](const UnblockResult& unblock) { return renderUnblock(unblock, context); },
          [&](const ListResult& list) {
            // The writer needs all rows before the first is printed, to line up the columns; the
            // rows then follow in order, and finish supplies the closing bracket or the line for
            // an empty list.
            ListWriter writer(context, list.rows);
            RenderedText text;
            for (const auto& row : list.rows) text.out += writer.row(row);
            text.out += writer.finish();
            return text;
          },
          [&](const FilterStatus& status) { return renderStatus(status, context); },
          [&](const ExtensionStatus& status) { return renderExtension(status, context); },
          [&](const ProfileResult& profile) {
            // Without an output path the document itself is the answer and nothing may be added to
            // it; with one, a single line tells what was written.
            if (!profile.output) return RenderedText{profile.document, ""};
            return RenderedText{"wrote " + escaped(*profile.output) + ": the filter with " +
                                    std::to_string(profile.blocks) + " block(s) until " +
                                    localTimeText(profile.until) + ", for the team " +
                                    profile.teamId + "\n",
                                ""};
          },
          [&](const InstalledResult& installed) { return renderInstalled(installed, context); },
          [&](const ScheduleListResult& list) { return renderSchedules(list, context); },
          [&](const AppsResult& apps) { return renderApps(apps, context); },
          [&](const Refusal& refusal) {
            // The values can repeat what a user typed, so the finished sentence is escaped as a
            // whole. A refusal is plain text on err even when JSON was asked for.
            return RenderedText{
                "", std::string(context.program) + escaped(refusalText(refusal)) + "\n"};
          },
      },
      result);
}

namespace {

// Measured in the constructor and printed in row; both must use this same escaped text for the
// columns to line up.
std::string whoseText(const BlockRowData& row) {
  return row.whose.user ? " for " + escaped(row.whose.userName) : "";
}

}  // namespace

// Reads the rows only to find the widest ID and the widest user part; row must still be called for
// each of them.
ListWriter::ListWriter(const RenderContext& context, const std::vector<BlockRowData>& rows)
    : context_(context) {
  for (const auto& row : rows) {
    idWidth_ = std::max(idWidth_, escaped(row.id).size());
    whoseWidth_ = std::max(whoseWidth_, whoseText(row).size());
  }
}

// Gives a list in pieces. any_ remembers whether a row has gone out, which decides the opening
// bracket here and the ending in finish.
std::string ListWriter::row(const BlockRowData& row) {
  const bool first = !any_;
  any_ = true;
  if (context_.json) {
    ordered_json out = {{"id", row.id},
                        {"until", secondsSince1970(row.until)},
                        {"untilText", localTimeText(row.until)},
                        {"secondsLeft", (row.until - context_.now).count()}};
    // Written only where the block outlasts its listed end, unlike rowData, which writes both
    // moments each time.
    if (row.until > row.listedUntil) out["listedUntil"] = secondsSince1970(row.listedUntil);
    if (row.managed) out["managed"] = true;
    if (row.lockedUntil) out["lockedUntil"] = secondsSince1970(*row.lockedUntil);
    if (row.whose.user) {
      out["user"] = *row.whose.user;
      out["userName"] = row.whose.userName;
    }
    // The first row opens the array and later ones bring the comma before them, so no row has to
    // know whether another follows.
    return (first ? "[" : ",") + jsonLine(out);
  }
  const auto id = escaped(row.id);
  const auto whose = whoseText(row);
  // The sizes are unsigned: std::max keeps the subtraction at zero for a row wider than those the
  // constructor saw, where it would otherwise wrap to a huge padding.
  std::string text = id + std::string(std::max(id.size(), idWidth_) - id.size(), ' ') +
                     "  blocked" + whose +
                     std::string(std::max(whose.size(), whoseWidth_) - whose.size(), ' ') +
                     " until " + untilText(row.until, context_.now);
  // The real end lies past the listed one after the clock was set forward; both are named so that
  // the line does not seem to contradict the list.
  if (row.until > row.listedUntil) {
    text +=
        "; the clock was set forward, so it lasts the real time it had left (the list says "
        "until " +
        dayAndTimeText(row.listedUntil, context_.now) + ")";
  }
  if (row.managed) text += "; set by your administrator's policy";
  if (row.lockedUntil) {
    // Uses the same test as renderBlock: a lock that reaches the end of the block is told without
    // a time.
    text += *row.lockedUntil >= row.until
                ? std::string("; locked: no one can end it early")
                : "; locked until " + dayAndTimeText(*row.lockedUntil, context_.now) +
                      ": no one can end it early before then";
  }
  return text + "\n";
}

// Closes the bracket that row opened or, if no row came, writes the whole empty array. The text
// form speaks only when the list was empty.
std::string ListWriter::finish() {
  if (context_.json) return any_ ? "]\n" : "[]\n";
  return any_ ? "" : "No application is blocked.\n";
}

// The single key tells the reader which kind follows, as in {"unblock":{"apps":[...]}}. No line
// end is added here.
std::string resultJson(const VerbResult& result) {
  ordered_json out = std::visit(
      Overloaded{
          [](const BlockResult& block) {
            ordered_json apps = ordered_json::array();
            for (const auto& app : block.apps) {
              apps.push_back({{"id", app.id},
                              {"outcome", kOutcomeWords[static_cast<int>(app.outcome)]},
                              {"until", secondsSince1970(app.until)}});
              if (app.lockedUntil) apps.back()["lockedUntil"] = secondsSince1970(*app.lockedUntil);
            }
            ordered_json body = {{"apps", std::move(apps)}};
            putWhose(body, block.whose);
            // A braced pair of a string and a value becomes an object with that one key; the inner
            // and outer braces are both needed for that.
            return ordered_json{{"block", std::move(body)}};
          },
          [](const UnblockResult& unblock) {
            ordered_json apps = ordered_json::array();
            for (const auto& app : unblock.apps) {
              apps.push_back(
                  {{"id", app.id}, {"outcome", kUnblockWords[static_cast<int>(app.outcome)]}});
              // Left out where the result has no end; resultFromJson accepts its absence for
              // unblock but not for block.
              if (app.until) apps.back()["until"] = secondsSince1970(*app.until);
              if (!app.didYouMean.empty()) apps.back()["didYouMean"] = app.didYouMean;
            }
            return ordered_json{{"unblock", {{"apps", std::move(apps)}}}};
          },
          [](const ListResult& list) {
            ordered_json rows = ordered_json::array();
            for (const auto& row : list.rows) rows.push_back(rowData(row));
            return ordered_json{{"list", {{"rows", std::move(rows)}}}};
          },
          [](const FilterStatus& status) {
            // Only running is written in any case. The other fields appear when set, and
            // resultFromJson takes a missing one as false, empty or not there.
            ordered_json body = {{"running", status.running}};
            if (status.unreachable) body["unreachable"] = true;
            if (status.pid) body["pid"] = *status.pid;
            if (!status.control.empty()) body["control"] = status.control;
            if (!status.unreachableWhy.empty()) body["unreachableWhy"] = status.unreachableWhy;
            if (status.failedAt) body["failedAt"] = *status.failedAt;
            if (status.failure) body["failure"] = *status.failure;
            if (status.blockListProblem) body["blockListProblem"] = *status.blockListProblem;
            if (status.blockListStandIn) body["blockListStandIn"] = *status.blockListStandIn;
            return ordered_json{{"status", std::move(body)}};
          },
          [](const ExtensionStatus& status) {
            // Made where it is asked for, on the Mac; never sent.
            ordered_json body = {{"extensionFound", status.extensionFound},
                                 {"extensionActive", status.extensionActive},
                                 {"awaitingApproval", status.awaitingApproval},
                                 {"filterInstalled", status.filterInstalled},
                                 {"filterEnabled", status.filterEnabled},
                                 {"blocks", status.blocks}};
            // Carries only the fact that the filter is managed, without the organization that
            // renderExtension prints.
            if (status.managed) body["managed"] = true;
            return ordered_json{{"extension", std::move(body)}};
          },
          [](const ProfileResult& profile) {
            // Made where it is asked for; never sent.
            ordered_json body = {{"blocks", profile.blocks},
                                 {"until", secondsSince1970(profile.until)},
                                 {"teamId", profile.teamId}};
            if (profile.output) body["output"] = *profile.output;
            return ordered_json{{"profile", std::move(body)}};
          },
          [](const InstalledResult& installed) {
            ordered_json apps = ordered_json::array();
            ordered_json nearest = ordered_json::array();
            for (const auto& app : installed.apps) {
              apps.push_back({{"id", app.id}, {"name", app.name}, {"icon", app.icon}});
            }
            for (const auto& app : installed.didYouMean) {
              nearest.push_back({{"id", app.id}, {"name", app.name}, {"icon", app.icon}});
            }
            return ordered_json{
                {"installed", {{"apps", std::move(apps)}, {"didYouMean", std::move(nearest)}}}};
          },
          [](const AppsResult& apps) {
            // Made where it is asked for; never sent.
            ordered_json rows = ordered_json::array();
            for (const auto& app : apps.apps) rows.push_back(appJson(app));
            return ordered_json{{"apps", {{"rows", std::move(rows)}}}};
          },
          [](const ScheduleListResult& list) {
            ordered_json schedules = ordered_json::array();
            for (const auto& s : list.schedules) schedules.push_back(scheduleJson(s));
            return ordered_json{{"schedules", {{"rows", std::move(schedules)}}}};
          },
          [](const Refusal& refusal) {
            return ordered_json{
                {"refusal", {{"code", codeName(refusal.code)}, {"values", refusal.values}}}};
          },
      },
      result);
  return jsonLine(out);
}

// Checks the shape before using it: a wrong kind, a missing required field or an unknown outcome
// gives nothing, while extra keys inside the body are ignored. The kinds extension, profile and
// apps have no reader here and give nothing as well.
std::optional<VerbResult> resultFromJson(std::string_view text) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  const auto value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object() || value.size() != 1) return std::nullopt;
  const auto only = value.begin();
  const std::string kind = only.key();
  const json& body = only.value();
  if (!body.is_object()) return std::nullopt;
  // Looked up once for the three kinds that keep their entries under "apps". If it is missing or
  // no array, none of their branches is taken and the call ends with nothing.
  const auto apps = body.find("apps");
  const bool hasApps = apps != body.end() && apps->is_array();
  if (kind == "block" && hasApps) {
    BlockResult result{whoseAt(body), {}};
    for (const auto& app : *apps) {
      if (!app.is_object()) return std::nullopt;
      const auto outcome = named<BlockOutcome>(kOutcomeWords, stringAt(app, "outcome"));
      const auto until = momentAt(app, "until");
      // One entry that cannot be read voids the whole result, so the caller does not show a
      // shorter list as if it were complete.
      if (!outcome || !until) return std::nullopt;
      result.apps.push_back({stringAt(app, "id"), *outcome, *until, momentAt(app, "lockedUntil")});
    }
    return result;
  }
  if (kind == "unblock" && hasApps) {
    UnblockResult result;
    for (const auto& app : *apps) {
      if (!app.is_object()) return std::nullopt;
      const auto outcome = named<UnblockOutcome>(kUnblockWords, stringAt(app, "outcome"));
      if (!outcome) return std::nullopt;
      UnblockedApp entry{stringAt(app, "id"), *outcome, momentAt(app, "until"), {}};
      if (const auto meant = app.find("didYouMean"); meant != app.end() && meant->is_array()) {
        for (const auto& id : *meant) {
          // Suggestions are only a help, so one that is not a string is dropped and the rest is
          // kept.
          if (id.is_string()) entry.didYouMean.push_back(id.get<std::string>());
        }
      }
      result.apps.push_back(std::move(entry));
    }
    return result;
  }
  if (kind == "installed" && hasApps) {
    InstalledResult result;
    for (const auto& app : *apps) {
      if (!app.is_object()) return std::nullopt;
      result.apps.push_back({stringAt(app, "id"), stringAt(app, "name"), stringAt(app, "icon")});
    }
    // A filter from before suggestions sends none.
    if (const auto nearest = body.find("didYouMean");
        nearest != body.end() && nearest->is_array()) {
      for (const auto& app : *nearest) {
        if (!app.is_object()) return std::nullopt;
        result.didYouMean.push_back(
            {stringAt(app, "id"), stringAt(app, "name"), stringAt(app, "icon")});
      }
    }
    return result;
  }
  if (kind == "schedules") {
    ScheduleListResult result;
    const auto rows = body.find("rows");
    // The rows are required here, whereas a list without rows below reads as an empty one.
    if (rows == body.end() || !rows->is_array()) return std::nullopt;
    for (const auto& row : *rows) {
      if (!row.is_object()) return std::nullopt;
      ScheduleRowData s{stringAt(row, "name"),
                        {},
                        stringAt(row, "on"),
                        stringAt(row, "for"),
                        momentAt(row, "next")};
      if (const auto ids = row.find("ids"); ids != row.end() && ids->is_array()) {
        for (const auto& id : *ids) {
          if (id.is_string()) s.ids.push_back(id.get<std::string>());
        }
      }
      result.schedules.push_back(std::move(s));
    }
    return result;
  }
  if (kind == "list") {
    ListResult result;
    if (const auto rows = body.find("rows"); rows != body.end() && rows->is_array()) {
      for (const auto& row : *rows) {
        auto read = rowFrom(row);
        // Stops at the first bad row: leaving it out would hide a block that is in force.
        if (!read) return std::nullopt;
        result.rows.push_back(std::move(*read));
      }
    }
    return result;
  }
  if (kind == "status") {
    // A body without fields reads as a filter that is not running, since missing flags are false.
    FilterStatus status;
    status.running = flagAt(body, "running");
    status.unreachable = flagAt(body, "unreachable");
    if (const auto pid = body.find("pid"); pid != body.end() && pid->is_number_integer()) {
      status.pid = pid->get<std::int64_t>();
    }
    status.control = stringAt(body, "control");
    status.unreachableWhy = stringAt(body, "unreachableWhy");
    status.failedAt = optionalStringAt(body, "failedAt");
    status.failure = optionalStringAt(body, "failure");
    status.blockListProblem = optionalStringAt(body, "blockListProblem");
    status.blockListStandIn = optionalStringAt(body, "blockListStandIn");
    return status;
  }
  if (kind == "refusal") {
    Refusal refusal;
    // Looked up first but judged only after the values are read, because the fallback for an
    // unknown code needs them.
    const auto code = codeNamed(stringAt(body, "code"));
    if (const auto values = body.find("values"); values != body.end() && values->is_array()) {
      for (const auto& v : *values) {
        if (v.is_string()) refusal.values.push_back(v.get<std::string>());
      }
    }
    if (!code) {
      // A reason this command does not know: its words, as far as they go.
      refusal.code = RefusalCode::badWords;
      // refusalText prints the first value for badWords, so an empty list gets a sentence of its
      // own to keep the message from being blank.
      if (refusal.values.empty()) refusal.values.push_back("the filter refused the request");
      return refusal;
    }
    refusal.code = *code;
    return refusal;
  }
  return std::nullopt;
}

// A single row in the same form as in a list, for passing rows one by one; blockRowFromJson reads
// it back.
std::string blockRowJson(const BlockRowData& row) { return jsonLine(rowData(row)); }

std::optional<BlockRowData> blockRowFromJson(std::string_view text) {
  const auto value = json::parse(text, nullptr, false);
  // Text that is no JSON is turned away here; rowFrom does the same for JSON that is no object.
  if (value.is_discarded()) return std::nullopt;
  return rowFrom(value);
}

}  // namespace tey
