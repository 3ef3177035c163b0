#include "companion/ctl_options.h"

#include "companion/ctl_time.h"

namespace tey {

const char* ctlUsage() {
  return "usage: tey-filter-ctl [--config FILE | --control SOCKET] [--json] COMMAND ...\n"
         "  block ID... --for DURATION     block for 90s, 45m, 2h, 1h30m, 3d or 1w\n"
         "  block ID... --until TIME       block until 18:30 or \"2026-12-24 18:30\" (local time)\n"
         "                                 (a block already running only ever gets longer;\n"
         "                                 an ID no installed application has needs --force)\n"
         "  unblock ID...                  end the blocks of these applications\n"
         "  list                           the blocked applications and the time left\n"
         "  apps [--watch [SECONDS]]       running applications with network connections\n"
         "  installed [PATTERN]            (Linux) installed applications: their IDs and names\n"
         "  schedule add ID... --on WHEN --for DURATION [--name NAME]\n"
         "                                 (Linux) a systemd timer that blocks them at each WHEN\n"
         "                                 (\"Mon..Fri 09:00\", \"Sat,Sun 20:00\", \"daily\")\n"
         "  schedule list | schedule remove NAME\n"
         "  why PID                        how a process is identified, and its verdict\n"
         "  profile ID... --for D|--until T --team-id TEAM [--name N] [--output FILE]\n"
         "                                 a configuration profile (.mobileconfig) that\n"
         "                                 installs the filter with these blocks on Macs\n"
         "  install | uninstall | status   (macOS) the system extension and its filter;\n"
         "                                 status (Linux): whether the filter is running\n"
         "An ID is an application ID (org.mozilla.firefox, com.slack.Slack), a snap's\n"
         "<snap>_<app>, or exe:<path> for one executable. The configuration defaults to\n"
         "/etc/tey-filter/blocklist.plist. While the filter runs, block, unblock and list go\n"
         "through it (/run/tey-filter/control): anyone at the desktop may block, and ending\n"
         "a block early needs an administrator. Exit status: 0 done, 1 failed, 2 bad input.\n";
}

std::variant<CtlOptions, BadInput> parseCtlOptions(const std::vector<std::string>& args) {
  CtlOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--config") {
      auto file = value();
      if (!file) return BadInput{"--config needs a file"};
      options.config = *file;
      options.configGiven = true;
    } else if (arg == "--control") {
      auto socket = value();
      if (!socket) return BadInput{"--control needs the filter's socket"};
      options.control = *socket;
      options.controlGiven = true;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--for") {
      options.forText = value();
      if (!options.forText) return BadInput{"--for needs a duration such as 2h"};
    } else if (arg == "--until") {
      options.untilText = value();
      if (!options.untilText) return BadInput{"--until needs a time such as 18:30"};
    } else if (arg == "--team-id" || arg == "--name" || arg == "--output" || arg == "--on" ||
               arg == "--unit-dir") {
      auto text = value();
      if (!text) return BadInput{arg + " needs a value"};
      (arg == "--team-id"  ? options.teamId
       : arg == "--name"   ? options.name
       : arg == "--on"     ? options.on
       : arg == "--output" ? options.output
                           : options.unitDir) = std::move(text);
    } else if (arg == "--watch") {
      options.watch = 2.0;
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] >= '0' &&
          args[i + 1][0] <= '9') {
        const auto seconds = parseDuration(args[++i] + "s");
        if (!seconds) return BadInput{"--watch takes whole seconds"};
        options.watch = *seconds;
      }
    } else if (arg == "-h" || arg == "--help") {
      options.command = "help";
    } else if (arg == "--") {
      for (++i; i < args.size(); ++i) options.operands.push_back(args[i]);
    } else if (arg.starts_with("--")) {
      return BadInput{"unknown option " + arg};
    } else if (options.command.empty()) {
      options.command = arg;
    } else {
      options.operands.push_back(arg);
    }
  }
  if (options.command == "help") return options;
  if (options.command != "block" && options.command != "unblock" && options.command != "profile" &&
      options.command != "schedule" && (options.forText || options.untilText)) {
    return BadInput{"--for and --until belong to block, schedule and profile"};
  }
  if (options.command != "profile" && (options.teamId || options.output)) {
    return BadInput{"--team-id and --output belong to profile"};
  }
  if (options.command != "profile" && options.command != "schedule" && options.name) {
    return BadInput{"--name belongs to profile and schedule"};
  }
  if (options.command != "schedule" && (options.on || options.unitDir)) {
    return BadInput{"--on and --unit-dir belong to schedule"};
  }
  if (options.watch && options.command != "apps") return BadInput{"--watch belongs to apps"};
  if (options.force && options.command != "block" && options.command != "schedule") {
    return BadInput{"--force belongs to block and schedule"};
  }
  return options;
}

}  // namespace tey
