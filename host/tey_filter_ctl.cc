// tey-filter-ctl: blocks and unblocks applications by their application IDs, lists the blocks,
// and shows which running applications have connections and why a process is who it is.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blocklist/block_list_edit.h"
#include "blocklist/filter_block_list.h"
#include "common/escape_text.h"
#include "host/ctl_time.h"
#include "host/verdict_output.h"
#include "ownership/linux_app_id.h"
#include "platform/config_file.h"
#include "platform/linux_app_identity.h"
#include "platform/socket_table.h"
#include "provider/identity_judgement.h"

namespace tey {
namespace {

using nlohmann::ordered_json;

constexpr int kFailed = 1;
constexpr int kBadInput = 2;

const char* kUsage =
    "usage: tey-filter-ctl [--config FILE] [--json] COMMAND ...\n"
    "  block ID... --for DURATION     block for 90s, 45m, 2h, 1h30m, 3d or 1w\n"
    "  block ID... --until TIME       block until 18:30 or \"2026-12-24 18:30\" (local time)\n"
    "                                 (a block already running only ever gets longer)\n"
    "  unblock ID...                  end the blocks of these applications\n"
    "  list                           the blocked applications and the time left\n"
    "  apps [--watch [SECONDS]]       running applications with network connections\n"
    "  why PID                        how a process is identified, and its verdict\n"
    "An ID is an application ID (org.mozilla.firefox, com.slack.Slack), a snap's\n"
    "<snap>_<app>, or exe:<path> for one executable. The configuration defaults to\n"
    "/etc/tey-filter/blocklist.plist. Exit status: 0 done, 1 failed, 2 bad input.\n";

struct CtlOptions {
  std::string config = "/etc/tey-filter/blocklist.plist";
  bool json = false;
  std::string command;
  std::vector<std::string> operands;
  std::optional<std::string> forText;
  std::optional<std::string> untilText;
  std::optional<double> watch;
};

struct BadInput {
  std::string message;
};

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "text", in quotes (appended piece by piece: gcc 12 warns wrongly on a one-character
// literal joined with operator+).
std::string inQuotes(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

int badInput(const std::string& message) {
  std::cerr << "tey-filter-ctl: " << escaped(message) << "\n";
  return kBadInput;
}

int failed(const std::string& message) {
  std::cerr << "tey-filter-ctl: " << escaped(message) << "\n";
  return kFailed;
}

std::variant<CtlOptions, BadInput> parseOptions(int argc, char** argv) {
  CtlOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)name;
      return std::string(argv[++i]);
    };
    if (arg == "--config") {
      auto file = value("--config");
      if (!file) return BadInput{"--config needs a file"};
      options.config = *file;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--for") {
      options.forText = value("--for");
      if (!options.forText) return BadInput{"--for needs a duration such as 2h"};
    } else if (arg == "--until") {
      options.untilText = value("--until");
      if (!options.untilText) return BadInput{"--until needs a time such as 18:30"};
    } else if (arg == "--watch") {
      options.watch = 2.0;
      if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
        const auto seconds = parseDuration(std::string(argv[++i]) + "s");
        if (!seconds) return BadInput{"--watch takes whole seconds"};
        options.watch = *seconds;
      }
    } else if (arg == "-h" || arg == "--help") {
      options.command = "help";
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options.operands.emplace_back(argv[i]);
    } else if (arg.starts_with("--")) {
      return BadInput{"unknown option " + arg};
    } else if (options.command.empty()) {
      options.command = arg;
    } else {
      options.operands.push_back(arg);
    }
  }
  return options;
}

std::optional<std::string> checkIds(const std::vector<std::string>& ids) {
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

std::string untilText(double until, double now) {
  return localTimeText(until) + " (" + timeLeftText(until - now) + " left)";
}

// One edit of the configuration file: refused when it would lose something, ended blocks
// pruned, then change.
std::optional<Failure> editBlockList(const CtlOptions& options, double now,
                                     const std::function<void(PlistDictionary&)>& change) {
  return editConfigFile(options.config, [&](PlistDictionary& vendor) -> std::optional<std::string> {
    if (auto why = whyNotEditable(vendor)) return options.config + ": " + *why;
    pruneExpired(vendor, now);
    change(vendor);
    return std::nullopt;
  });
}

int block(const CtlOptions& options) {
  if (auto problem = checkIds(options.operands)) return badInput(*problem);
  if (options.forText.has_value() == options.untilText.has_value()) {
    return badInput("say how long: --for DURATION or --until TIME");
  }
  const double now = wallNow();
  double until = 0;
  if (options.forText) {
    const auto seconds = parseDuration(*options.forText);
    if (!seconds) {
      return badInput(inQuotes(*options.forText) +
                      " is not a duration: write it as 90s, 45m, 2h, 1h30m, 3d or 1w "
                      "(at most ten years)");
    }
    until = std::ceil(now + *seconds);  // whole seconds read better in the file
  } else {
    const auto parsed = parseUntil(*options.untilText, now);
    if (!parsed.secondsSince1970) return badInput(parsed.problem);
    until = *parsed.secondsSince1970;
  }
  std::vector<std::pair<std::string, BlockOutcome>> outcomes;
  std::map<std::string, double> ends;
  const auto failure = editBlockList(options, now, [&](PlistDictionary& vendor) {
    outcomes.clear();
    for (const auto& id : options.operands) {
      outcomes.emplace_back(id, blockUntil(vendor, id, until));
    }
    for (const auto& [id, end] : blockedEntries(vendor)) ends[id] = end;
  });
  if (failure) return failed(failure->text());
  ordered_json out = ordered_json::array();
  for (const auto& [id, outcome] : outcomes) {
    const double end = ends.count(id) ? ends[id] : until;
    const char* word = outcome == BlockOutcome::added      ? "added"
                       : outcome == BlockOutcome::extended ? "extended"
                                                           : "kept";
    if (options.json) {
      out.push_back({{"id", id}, {"until", end}, {"outcome", word}});
    } else if (outcome == BlockOutcome::kept) {
      std::cout << escaped(id) << ": already blocked until " << untilText(end, now)
                << "; a block is never shortened\n";
    } else {
      std::cout << escaped(id) << ": blocked until " << untilText(end, now) << "\n";
    }
  }
  if (options.json) std::cout << jsonLine(out) << "\n";
  return 0;
}

int unblockCommand(const CtlOptions& options) {
  if (auto problem = checkIds(options.operands)) return badInput(*problem);
  if (options.forText || options.untilText) return badInput("unblock takes no time");
  std::vector<std::pair<std::string, bool>> outcomes;
  const double now = wallNow();
  const auto failure = editBlockList(options, now, [&](PlistDictionary& vendor) {
    outcomes.clear();
    for (const auto& id : options.operands) outcomes.emplace_back(id, unblock(vendor, id));
  });
  if (failure) return failed(failure->text());
  ordered_json out = ordered_json::array();
  for (const auto& [id, was] : outcomes) {
    if (options.json) {
      out.push_back({{"id", id}, {"wasBlocked", was}});
    } else {
      std::cout << escaped(id) << (was ? ": unblocked\n" : ": was not blocked\n");
    }
  }
  if (options.json) std::cout << jsonLine(out) << "\n";
  return 0;
}

// The blocks in force; a missing file is an empty list.
std::optional<ExpiryMap> currentBlocks(const CtlOptions& options, std::string& problem) {
  auto read = readConfigFile(options.config);
  if (!read.vendorConfiguration) {
    if (!std::filesystem::exists(options.config)) return ExpiryMap{};
    problem = options.config + " " + read.problem;
    return std::nullopt;
  }
  return *FilterBlockList::fromVendorConfiguration(read.vendorConfiguration).expiry();
}

int list(const CtlOptions& options) {
  if (!options.operands.empty()) return badInput("list takes no operands");
  std::string problem;
  const auto blocks = currentBlocks(options, problem);
  if (!blocks) return failed(problem);
  const double now = wallNow();
  std::vector<std::pair<double, std::string>> active;
  for (const auto& [id, end] : *blocks) {
    if (end > now && !isOwnProduct(id)) active.emplace_back(end, id);
  }
  std::sort(active.begin(), active.end());
  if (options.json) {
    ordered_json out = ordered_json::array();
    for (const auto& [end, id] : active) {
      out.push_back({{"id", id},
                     {"until", end},
                     {"untilText", localTimeText(end)},
                     {"secondsLeft", end - now}});
    }
    std::cout << jsonLine(out) << "\n";
    return 0;
  }
  if (active.empty()) {
    std::cout << "No application is blocked.\n";
    return 0;
  }
  for (const auto& [end, id] : active) {
    std::cout << escaped(id) << "  blocked until " << untilText(end, now) << "\n";
  }
  return 0;
}

std::string verdictWords(const IdentityJudgement& judgement, double now) {
  switch (judgement.step) {
    case DecidedBy::blocked:
      return "blocked by " + judgement.blockedBy->id + " until " +
             untilText(*judgement.blockedUntil, now);
    case DecidedBy::systemService:
      return "exempt: a system service";
    case DecidedBy::ownProduct:
      return "exempt: this blocker";
    default:
      return "not blocked; its connections are watched";
  }
}

struct AppRow {
  std::vector<AppId> ids;
  std::set<std::int32_t> pids;
  int connections = 0;
  DecidedBy step = DecidedBy::notBlocked;
  std::optional<double> blockedUntil;  // when blocked
};

std::vector<AppRow> appRows(const LinuxAppIdentifier& identities, const ExpiryMap& blocks,
                            double now) {
  std::map<std::string, AppRow> rows;
  for (const auto& process : processesWithConnections()) {
    const auto identity = identities.identify(process.pid);
    if (!identity || identity->ids.empty()) continue;
    const std::string key =
        identity->systemService ? "(system) " + identity->ids.front().id : identity->ids.front().id;
    auto& row = rows[key];
    if (row.ids.empty()) {
      row.ids = identity->ids;
      const auto judgement =
          judgeIdentity(*identity, blocks, WallTime(std::chrono::duration<double>(now)));
      row.step = judgement.step;
      if (judgement.step == DecidedBy::blocked) row.blockedUntil = judgement.blockedUntil;
    }
    row.pids.insert(process.pid);
    row.connections += process.connections;
  }
  std::vector<AppRow> out;
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

void printApps(const std::vector<AppRow>& rows, bool json, double now) {
  if (json) {
    ordered_json out = ordered_json::array();
    for (const auto& row : rows) {
      out.push_back(
          {{"id", row.ids.front().id},
           {"source", idSourceName(row.ids.front().source)},
           {"ids", appIdsJson(row.ids)},
           {"pids", row.pids},
           {"connections", row.connections},
           {"verdict", decidedByName(row.step)},
           {"blockedUntil", row.step == DecidedBy::blocked ? ordered_json(*row.blockedUntil)
                                                           : ordered_json(nullptr)}});
    }
    std::cout << jsonLine(out) << std::endl;
    return;
  }
  if (rows.empty()) {
    std::cout << "No application has a network connection"
              << (::geteuid() == 0 ? "" : " that this user may see (run as root to see all)")
              << ".\n";
    return;
  }
  std::printf("%-40s %-12s %-16s %5s  %s\n", "APPLICATION", "SOURCE", "PIDS", "CONN", "STATE");
  for (const auto& row : rows) {
    std::string pids;
    for (const auto pid : row.pids) {
      if (!pids.empty()) pids += ',';
      pids += std::to_string(pid);
    }
    std::string state = "watched";
    if (row.step == DecidedBy::blocked) {
      state = "blocked until " + untilText(*row.blockedUntil, now);
    } else if (row.step == DecidedBy::systemService) {
      state = "exempt (system service)";
    } else if (row.step == DecidedBy::ownProduct) {
      state = "exempt (this blocker)";
    }
    std::printf("%-40s %-12s %-16s %5d  %s\n", escaped(row.ids.front().id).c_str(),
                std::string(idSourceName(row.ids.front().source)).c_str(), pids.c_str(),
                row.connections, state.c_str());
    for (std::size_t i = 1; i < row.ids.size(); ++i) {
      std::printf("  also %s (%s)\n", escaped(row.ids[i].id).c_str(),
                  std::string(idSourceName(row.ids[i].source)).c_str());
    }
  }
  std::fflush(stdout);
}

volatile sig_atomic_t stopWatching = 0;

int apps(const CtlOptions& options) {
  if (!options.operands.empty()) return badInput("apps takes no operands");
  const LinuxAppIdentifier identities(LinuxIdentityOptions::fromEnvironment());
  if (options.watch) {
    struct sigaction action {};
    action.sa_handler = [](int) { stopWatching = 1; };
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  for (;;) {
    std::string problem;
    const auto blocks = currentBlocks(options, problem);
    if (!blocks) return failed(problem);
    const double now = wallNow();
    const auto rows = appRows(identities, *blocks, now);
    if (options.watch && !options.json) std::cout << "\033[H\033[2J" << localTimeText(now) << "\n";
    printApps(rows, options.json, now);
    if (!options.watch) return 0;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(*options.watch);
    while (!stopWatching && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stopWatching) return 0;
  }
}

int why(const CtlOptions& options) {
  if (options.operands.size() != 1) return badInput("why takes one process id");
  const auto& text = options.operands.front();
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || pid < 1 || pid > 0x3fffffff) {
    return badInput(inQuotes(text) + " is not a process id");
  }
  const LinuxAppIdentifier identities(LinuxIdentityOptions::fromEnvironment());
  const auto identity = identities.identifyAfresh(static_cast<std::int32_t>(pid));
  if (!identity) return failed("no process " + text + " can be read");
  std::string problem;
  const auto blocks = currentBlocks(options, problem);
  if (!blocks) return failed(problem);
  const double now = wallNow();
  const auto judgement =
      judgeIdentity(*identity, *blocks, WallTime(std::chrono::duration<double>(now)));
  if (options.json) {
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
        {"blockedUntil",
         judgement.blockedUntil ? ordered_json(*judgement.blockedUntil) : ordered_json(nullptr)}};
    std::cout << jsonLine(out) << "\n";
    return 0;
  }
  std::cout << "process " << identity->pid << ": " << escaped(identity->executable) << "\n"
            << "cgroup:  " << escaped(identity->cgroup.empty() ? "(unknown)" : identity->cgroup)
            << "\n"
            << "unit:    " << escaped(identity->unit.empty() ? "(none)" : identity->unit)
            << (identity->systemService ? "  (a system service)" : "") << "\n"
            << "IDs, strongest first:\n";
  for (const auto& app : identity->ids) {
    std::cout << "  " << escaped(app.id) << "  from " << idSourceName(app.source);
    if (const auto found = blocks->find(app.id); found != blocks->end() && found->second > now) {
      std::cout << "  (blocked until " << untilText(found->second, now) << ")";
    }
    std::cout << "\n";
  }
  for (const auto& note : identity->notes) std::cout << "  note: " << escaped(note) << "\n";
  std::cout << "verdict: " << verdictWords(judgement, now) << "\n";
  return 0;
}

int run(int argc, char** argv) {
  const auto parsed = parseOptions(argc, argv);
  if (const auto* bad = std::get_if<BadInput>(&parsed)) {
    std::cerr << "tey-filter-ctl: " << escaped(bad->message) << "\n" << kUsage;
    return kBadInput;
  }
  const auto& options = std::get<CtlOptions>(parsed);
  if (options.command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (options.command != "block" && (options.forText || options.untilText) &&
      options.command != "unblock") {
    return badInput("--for and --until belong to block");
  }
  if (options.watch && options.command != "apps") return badInput("--watch belongs to apps");
  if (options.command == "block") return block(options);
  if (options.command == "unblock") return unblockCommand(options);
  if (options.command == "list") return list(options);
  if (options.command == "apps") return apps(options);
  if (options.command == "why") return why(options);
  std::cerr << (options.command.empty()
                    ? std::string("tey-filter-ctl: name a command\n")
                    : "tey-filter-ctl: unknown command " + escaped(options.command) + "\n")
            << kUsage;
  return kBadInput;
}

}  // namespace
}  // namespace tey

int main(int argc, char** argv) { return tey::run(argc, argv); }
