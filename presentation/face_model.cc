/*
 * Turns the command's typed answers into the rows, banners and sentences a window shows, and the
 * user's choices into words for the command. wordsFor gives the words of a query, runCommand runs
 * them, and take stores the typed result; blocks, schedules and banner then word what is stored,
 * while drops shows what onEvent gathered. Names and icons come from the list that setApplications
 * indexes. The builders return either words or a sentence saying what is missing, and outcomeOf
 * makes a message of the finished run. Nothing here takes a lock.
 */
#include "presentation/face_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "companion/app_suggestions.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_time.h"

namespace tey {

namespace {

using nlohmann::json;

// The filter's events come as JSON lines: a field of the wrong kind reads as missing.
std::string stringAt(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<WallTime> momentAt(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return wallTimeFromSeconds(found->get<double>());
}

// A window shows the sentences without "tey-filter-ctl: " before each.
std::string withoutProgramName(std::string_view text) {
  static constexpr std::string_view kPrefix = "tey-filter-ctl: ";
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(at, end - at);
    if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

// A typed answer fills either result or failure. A command without one leaves both empty, and only
// the status and the two streams tell what happened, so readers test result before using it.
CommandRun runCommand(const CtlPlatform& platform, const std::vector<std::string>& words) {
  std::ostringstream out, err;
  auto answer = runCtlTyped(words, platform, {out, err}, /*asData=*/true);
  CommandRun run{answer.status, out.str(), err.str()};
  run.at = answer.context.now;
  if (answer.result && answer.result->ok()) {
    run.result = std::move(*answer.result).value();
  } else if (answer.result) {
    run.failure = answer.result->failure();
  }
  return run;
}

// The second text of each is a length for blockWords: "15m" is a duration and goes with --for,
// "tomorrow 00:00" is a moment and goes with --until.
const std::vector<BlockLength>& blockPresets() {
  static const std::vector<BlockLength> presets = {
      {"15 minutes", "15m"},
      {"25 minutes", "25m"},
      {"1 hour", "1h"},
      {"2 hours", "2h"},
      // Midnight: the evening is what "the end of the day" spares.
      {"Until the end of the day", "tomorrow 00:00"},
  };
  return presets;
}

// 1 and 30 give "1h30m", 0 and 45 give "45m". Two zeros or a negative number give "", which
// blockWords answers with a sentence instead of a command.
std::string lengthText(int hours, int minutes) {
  if (hours < 0 || minutes < 0 || (hours == 0 && minutes == 0)) return "";
  std::string text;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (minutes > 0) text += std::to_string(minutes) + "m";
  return text;
}

// parseUntil decides whether the time still lies ahead: at 19:00, 18 and 30 are tried as "18:30",
// and as that finds no moment the answer is "tomorrow 18:30".
std::string untilText(int hour, int minute, WallTime now) {
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", hour, minute);
  // A time of day already passed today means tomorrow's: a picker cannot say which day.
  return parseUntil(clock, now).at ? clock : std::string("tomorrow ") + clock;
}

FaceModel::FaceModel(CommandPlatform platform) : platform_(platform) {}

std::vector<std::string> FaceModel::wordsFor(Query query) {
  switch (query) {
    case Query::state:
      return {"--json", "status"};
    case Query::blocks:
      return {"--json", "list"};
    case Query::installed:
      return {"--json", "installed"};
    case Query::running:
      return {"--json", "apps"};
    case Query::schedules:
      return {"--json", "schedule", "list"};
  }
  return {};
}

// False shows at once; true leaves state_ as it was until the next state answer is taken.
void FaceModel::setInstalled(bool installed) {
  installedProgram_ = installed;
  if (!installed) state_ = FilterState::notInstalled;
}

// The run must come from wordsFor with the same query, since only that query's result type is
// looked for. The list queries change nothing unless the status is 0 and the type fits. The state
// query ignores the status: without a usable result, an installed filter reads as not running.
void FaceModel::take(Query query, const CommandRun& run) {
  switch (query) {
    case Query::state: {
      const auto* status = run.result ? std::get_if<FilterStatus>(&*run.result) : nullptr;
      const auto* extension = run.result ? std::get_if<ExtensionStatus>(&*run.result) : nullptr;
      blockListProblem_ = status ? status->blockListProblem.value_or("") : "";
      blockListStandIn_ = status ? status->blockListStandIn.value_or("") : "";
      if (!installedProgram_) {
        state_ = FilterState::notInstalled;
      } else if (status != nullptr) {
        // Stopped, maybe for good after failures; or running, maybe past its command's reach.
        state_ = status->unreachable ? FilterState::notReachable
                 : status->running   ? FilterState::running
                 : status->failedAt  ? FilterState::failed
                                     : FilterState::notRunning;
      } else if (extension != nullptr) {
        // The extension must be approved and active, and the filter enabled.
        state_ = extension->awaitingApproval ? FilterState::awaitingApproval
                 : !extension->extensionActive || !extension->filterInstalled
                     ? FilterState::notInstalled
                 : extension->filterEnabled ? FilterState::running
                                            : FilterState::notRunning;
      } else {
        state_ = FilterState::notRunning;
      }
      return;
    }
    case Query::blocks: {
      // A failed read keeps what was shown: a window does not empty on a hiccup.
      const auto* list = run.result ? std::get_if<ListResult>(&*run.result) : nullptr;
      if (run.status != 0 || list == nullptr) return;
      blocks_.clear();
      for (const auto& row : list->rows) {
        blocks_.push_back({row.id, row.until, row.until > row.listedUntil, row.managed,
                           row.whose.user ? row.whose.userName : std::string()});
      }
      return;
    }
    case Query::installed: {
      const auto* installed = run.result ? std::get_if<InstalledResult>(&*run.result) : nullptr;
      if (run.status != 0 || installed == nullptr) return;
      std::vector<AppRow> apps;
      for (const auto& app : installed->apps) {
        if (!app.id.empty()) apps.push_back({app.id, app.name, app.icon});
      }
      setApplications(std::move(apps));
      return;
    }
    case Query::running: {
      const auto* apps = run.result ? std::get_if<AppsResult>(&*run.result) : nullptr;
      if (run.status != 0 || apps == nullptr) return;
      running_.clear();
      for (const auto& app : apps->apps) {
        if (app.ids.empty() || app.ids.front().id.empty()) continue;
        RunningRow row;
        row.id = app.ids.front().id;
        // Looked up now, so a later setApplications does not rename rows already taken; blocks and
        // schedules look names up at each read.
        std::tie(row.name, row.icon) = nameAndIcon(row.id);
        row.pids = app.pids;
        row.connections = app.connections;
        row.blockedUntil = app.blockedUntil;
        running_.push_back(std::move(row));
      }
      return;
    }
    case Query::schedules: {
      const auto* list = run.result ? std::get_if<ScheduleListResult>(&*run.result) : nullptr;
      if (run.status != 0 || list == nullptr) return;
      schedules_.clear();
      for (const auto& s : list->schedules) {
        if (!s.name.empty()) schedules_.push_back({s.name, s.ids, s.on, s.duration, s.next});
      }
      return;
    }
  }
}

// Sorting comes first, because searchKeys_ and byId_ refer to positions in installed_: whatever
// changes that order must rebuild both. Names compare in lower case, equal ones by ID.
void FaceModel::setApplications(std::vector<AppRow> apps) {
  std::sort(apps.begin(), apps.end(), [](const AppRow& a, const AppRow& b) {
    const auto la = lowerCase(a.name), lb = lowerCase(b.name);
    return la != lb ? la < lb : a.id < b.id;
  });
  installed_ = std::move(apps);
  searchKeys_.clear();
  byId_.clear();
  for (std::size_t i = 0; i < installed_.size(); ++i) {
    // The newline keeps a search from matching across the two parts: "com.a" and "Bee" form
    // "com.a\nbee", where "abee" is not found.
    searchKeys_.push_back(lowerCase(installed_[i].id) + "\n" + lowerCase(installed_[i].name));
    // emplace keeps the first of two rows with the same ID, so lookups give the earlier one in
    // sorted order.
    byId_.emplace(installed_[i].id, i);
  }
}

// Empty text means there is nothing to say. For a running filter an unreadable list outranks a
// missing one: with both texts set, only the problem is shown.
std::string FaceModel::banner() const {
  const bool mac = platform_ == CommandPlatform::macos;
  switch (state_) {
    case FilterState::running:
      if (blockListProblem_.empty() && !blockListStandIn_.empty()) {
        return "The block list is missing: " + blockListStandIn_ +
               ". The filter goes on with the blocks it enforced last; the next change writes "
               "them into a new file.";
      }
      if (blockListProblem_.empty()) return "";
      return "The block list cannot be read: " + blockListProblem_ +
             ". The filter goes on with the last list it read whole; blocks cannot be changed "
             "until the file is mended.";
    case FilterState::unknown:
      return "";
    case FilterState::notRunning:
      return mac ? "The filter is turned off. Turn it on: Install the filter."
                 : "The filter is not running. Start it: sudo systemctl start tey-filter";
    case FilterState::failed:
      return "The filter stopped after failures and is not started again: nothing is blocked. "
             "Start it: sudo systemctl restart tey-filter";
    case FilterState::notReachable:
      return "The filter is running, but cannot be reached: it makes its socket again within a "
             "second. If this lasts, restart it: sudo systemctl restart tey-filter";
    case FilterState::notInstalled:
      return mac ? "The filter is not installed. Install it to block applications."
                 : "The filter is not installed on this computer (scripts/install.sh or the "
                   "tey-filter package installs it).";
    case FilterState::awaitingApproval:
      // macOS 15 moved the switch; the model does not know which version it runs on.
      return "The filter waits for your approval. macOS 15 and later: System Settings > General "
             "> Login Items & Extensions > Network Extensions. macOS 13 and 14: System Settings "
             "> Privacy & Security. macOS 12: System Preferences > Security & Privacy.";
  }
  return "";
}

// Tries the installed list, where an application without a name shows its ID, then the file name
// of a path, and at last gives the ID unchanged. Only the installed list has icons.
std::pair<std::string, std::string> FaceModel::nameAndIcon(const std::string& id) const {
  if (const auto found = byId_.find(id); found != byId_.end()) {
    const auto& app = installed_[found->second];
    return {app.name.empty() ? id : app.name, app.icon};
  }
  // A program blocked by its path is named by its file.
  if (auto file = programFileNameOf(id)) return {std::move(*file), ""};
  return {id, ""};
}

// A block that ends exactly at now is left out, so the time left is worded from a positive
// duration.
std::vector<BlockRow> FaceModel::blocks(WallTime now) const {
  std::vector<BlockRow> rows;
  for (const auto& block : blocks_) {
    // The countdown ends a block on the window before the next list comes.
    if (block.until <= now) continue;
    BlockRow row;
    row.id = block.id;
    std::tie(row.name, row.icon) = nameAndIcon(block.id);
    row.until = block.until;
    row.endText = dayAndTimeText(block.until, now);
    row.leftText = timeLeftText(block.until - now);
    row.heldLonger = block.heldLonger;
    row.managed = block.managed;
    row.forUser = block.forUser;
    rows.push_back(std::move(row));
  }
  // Soonest end first: nearestEnd reads only the front row as the nearest and merely counts the
  // others, so three rows add " (2 more blocked)".
  std::sort(rows.begin(), rows.end(), [](const BlockRow& a, const BlockRow& b) {
    return a.until != b.until ? a.until < b.until : a.id < b.id;
  });
  return rows;
}

std::optional<std::string> nearestEnd(const std::vector<BlockRow>& rows) {
  if (rows.empty()) return std::nullopt;
  std::string text = rows.front().name + ": " + rows.front().leftText + " left";
  if (rows.size() > 1) text += " (" + std::to_string(rows.size() - 1) + " more blocked)";
  return text;
}

// Empty text is found at the start of each key and so lists all of installed_. The suggestions
// flag tells the window that the rows are near misses, not matches.
AppSearch FaceModel::search(std::string_view text) const {
  AppSearch result;
  const auto wanted = lowerCase(text);
  for (std::size_t i = 0; i < installed_.size(); ++i) {
    if (searchKeys_[i].find(wanted) != std::string::npos) result.rows.push_back(installed_[i]);
  }
  if (!result.rows.empty() || wanted.empty()) return result;
  // Nothing holds the text: the command's suggestions for a mistyped ID.
  std::vector<InstalledApp> all;
  all.reserve(installed_.size());
  for (const auto& app : installed_) all.push_back({app.id, app.name});
  for (const auto& app : closestApps(text, all, 5)) {
    result.rows.push_back(installed_[byId_.at(app.id)]);
  }
  result.suggestions = !result.rows.empty();
  return result;
}

std::vector<ScheduleRow> FaceModel::schedules(WallTime now) const {
  std::vector<ScheduleRow> rows;
  for (const auto& s : schedules_) {
    std::string names;
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      // Gives "A", "A and B" or "A, B and C": with three IDs, i = 1 puts ", " before its name and
      // i = 2, the last, puts " and ".
      names += (i == 0 ? "" : i + 1 == s.ids.size() ? " and " : ", ") + nameAndIcon(s.ids[i]).first;
    }
    std::string text = (names.empty() ? s.name : names) + " for " + s.duration + " at " + s.on;
    text += s.next ? " (next: " + dayAndTimeText(*s.next, now) + ")" : " (no next time)";
    rows.push_back({s.name, s.ids, s.on, s.duration, std::move(text)});
  }
  return rows;
}

void FaceModel::onEvent(std::string_view line, WallTime now) {
  // With exceptions off, a broken line comes back as discarded and is skipped, like an event of
  // another kind.
  auto parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object() || stringAt(parsed, "event") != "drop") return;
  const auto id = stringAt(parsed, "id");
  if (id.empty()) return;
  Drop drop{id, now, momentAt(parsed, "until")};
  // An application that keeps trying is one row that counts, not a flood of rows.
  const auto again = std::find_if(drops_.begin(), drops_.end(), [&](const Drop& d) {
    return d.id == id && now - d.at < kSameDrop;
  });
  // The old count is read before erase makes the iterator invalid. The joined row takes the new
  // time and moves to the front, so kSameDrop is measured from the latest attempt: steady tries
  // stay one row however long they go on.
  if (again != drops_.end()) {
    drop.times = again->times + 1;
    drops_.erase(again);
  }
  drops_.push_front(std::move(drop));
  while (drops_.size() > kMaxDrops) drops_.pop_back();
}

std::vector<DropRow> FaceModel::drops(WallTime now) const {
  std::vector<DropRow> rows;
  for (const auto& drop : drops_) {
    DropRow row;
    row.id = drop.id;
    std::tie(row.name, row.icon) = nameAndIcon(drop.id);
    row.at = drop.at;
    row.text = dayAndTimeText(drop.at, now) + "  " + row.name + ": blocked" +
               (drop.until ? " until " + dayAndTimeText(*drop.until, now) : std::string()) +
               (drop.times > 1 ? " (" + std::to_string(drop.times) + " times)" : std::string());
    row.times = drop.times;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The length is trimmed, then only sorted by flag: "45m" is a duration and goes with --for.
// Whatever is not a duration goes with --until, a mistyped length included.
FaceModel::Words FaceModel::blockWords(const std::vector<std::string>& ids, std::string_view length,
                                       bool locked, bool everyone) const {
  if (ids.empty()) return {{}, "Choose an application to block."};
  // In the trimming, the cast to unsigned char matters: isspace is undefined for the negative
  // values a plain char can hold for non-ASCII bytes.
  std::string text(length);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  if (text.empty())
    return {{}, "Choose how long: a length such as 45m or 2h, or a time such as 18:30."};
  // A length ("45m") or a moment ("18:30"); the command judges either and says why not.
  std::vector<std::string> words{"block"};
  words.insert(words.end(), ids.begin(), ids.end());
  words.push_back(parseDuration(text) ? "--for" : "--until");
  words.push_back(text);
  if (locked) words.push_back("--locked");
  if (everyone) words.push_back("--everyone");
  return {std::move(words), ""};
}

FaceModel::Words FaceModel::extendWords(const std::string& id, std::string_view length,
                                        WallTime now) const {
  const auto more = parseDuration(length);
  if (!more) return {{}, "\"" + std::string(length) + "\" is not a length such as 30m or 1h."};
  const auto found = std::find_if(blocks_.begin(), blocks_.end(),
                                  [&](const Block& b) { return b.id == id && b.until > now; });
  // A block that ended meanwhile starts again for the length.
  const WallDuration total =
      (found != blocks_.end() ? found->until - now : WallDuration{0}) + *more;
  // The remaining time and the extra go out as one length. With 90.2 seconds left and "30m",
  // 1890.2 is rounded up to "1891s", so the rounding takes nothing off what was asked.
  const auto seconds = static_cast<long long>(std::ceil(total.count()));
  return {{"block", id, "--for", std::to_string(seconds) + "s"}, ""};
}

FaceModel::Words FaceModel::unblockWords(const std::string& id) {
  if (id.empty()) return {{}, "Choose a block to end."};
  return {{"unblock", id}, ""};
}

// Trims and reads as blockWords does, duration before moment, so the end that confirmationFor
// names fits the words sent. Blank text, or a time that parseUntil cannot place, gives nullopt.
std::optional<WallTime> FaceModel::endOf(std::string_view length, WallTime now) {
  std::string text(length);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  if (text.empty()) return std::nullopt;
  if (const auto length = parseDuration(text)) return now + *length;
  return parseUntil(text, now).at;
}

// nullopt means that no question is needed, or that none can be worded because there are no IDs or
// the length cannot be read.
std::optional<std::string> FaceModel::confirmationFor(const std::vector<std::string>& ids,
                                                      std::string_view length, bool locked,
                                                      bool everyone, WallTime now) const {
  static constexpr WallDuration kDay{86400.0};
  const auto end = endOf(length, now);
  if (ids.empty() || !end) return std::nullopt;
  // A block that is neither locked nor for everyone asks only beyond a day: 25h is 90000 seconds
  // against 86400 and asks, 2h is 7200 and does not.
  const bool long_ = *end - now > kDay;
  if (!locked && !everyone && !long_) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) names += i + 1 == ids.size() ? " and " : ", ";
    names += nameAndIcon(ids[i]).first;
  }
  std::string text = names + (everyone ? ", for everyone" : ", for you") + ", until " +
                     dayAndTimeText(*end, now) + "; ";
  // locked is tested before everyone, so a block with both says that no one can end it early. The
  // length is named only when neither is set.
  if (locked)
    text += "no one can end it early";
  else if (everyone)
    text += "only an administrator can end it early";
  else
    text += "it lasts " + timeLeftText(*end - now);
  return text;
}

// Empty text means that nothing here speaks against ending the block. unblockWords takes only an
// ID and does not look at managed.
std::string FaceModel::whyNoUnblock(const BlockRow& row) {
  if (row.managed) return "Set by your administrator's policy: it cannot be ended here.";
  return "";
}

// Checks only that each text is there; it neither trims nor parses them. "Mon..Fri 09:00" stays
// one word after --on, spaces and all, and an empty name leaves --name out.
FaceModel::Words FaceModel::scheduleAddWords(const std::vector<std::string>& ids,
                                             std::string_view on, std::string_view length,
                                             std::string_view name) {
  if (ids.empty()) return {{}, "Choose an application to schedule."};
  if (on.empty()) return {{}, "Say when the block starts, such as Mon..Fri 09:00."};
  if (length.empty()) return {{}, "Say how long it lasts, such as 3h."};
  std::vector<std::string> words{"schedule", "add"};
  words.insert(words.end(), ids.begin(), ids.end());
  words.insert(words.end(), {"--on", std::string(on), "--for", std::string(length)});
  if (!name.empty()) words.insert(words.end(), {"--name", std::string(name)});
  return {std::move(words), ""};
}

FaceModel::Words FaceModel::scheduleRemoveWords(const std::string& name) {
  if (name.empty()) return {{}, "Choose a schedule to remove."};
  return {{"schedule", "remove", name}, ""};
}

// Success follows from the status alone. The message gathers, in this order, the plain output, the
// worded result, the failure and the error stream; an empty part adds no line, so the message can
// be empty in either case.
ActionOutcome FaceModel::outcomeOf(const CommandRun& run) {
  // Both streams: a partly refused action says what was done and what was not.
  std::string message;
  const auto add = [&](std::string_view text) {
    const auto lines = withoutProgramName(text);
    if (!lines.empty()) message += (message.empty() ? "" : "\n") + lines;
  };
  add(run.out);
  if (run.result) {
    // Worded here, by the window's clock, without the command's name.
    const auto text = render(*run.result, {run.at, false, ""});
    add(text.out);
    add(text.err);
  }
  if (run.failure) add(run.failure->text());
  add(run.err);
  return {run.status == 0, message};
}

}  // namespace tey
