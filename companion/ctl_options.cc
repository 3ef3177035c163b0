/*
 * Turns the command's words into a CtlOptions in one pass from left to right, then looks up the
 * verb and checks the options against it. The checks wait for the end because options may come
 * before the verb they belong to. The first mistake found is returned as a Failure whose text is
 * meant for the person typing.
 */
#include "companion/ctl_options.h"

#include <charconv>

#include "companion/ctl_time.h"

namespace tey {

std::string ctlUsage(CommandPlatform platform) { return verbUsage(platform); }

Expected<CtlOptions> parseCtlOptions(const std::vector<std::string>& args) {
  CtlOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next word by moving i on, so the loop does not see it again. It takes whatever
    // stands there: in "--config --json" the file is "--json". At the end of the words it gives
    // nothing and leaves i alone.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--config") {
      auto file = value();
      if (!file) return Failure{"--config needs a file"};
      options.config = *file;
      options.configGiven = true;
    } else if (arg == "--control") {
      auto socket = value();
      if (!socket) return Failure{"--control needs the filter's socket"};
      options.control = *socket;
      options.controlGiven = true;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--locked") {
      options.locked = true;
    } else if (arg == "--everyone") {
      options.everyone = true;
    } else if (arg == "--user") {
      options.userText = value();
      // An empty name is refused too, as a script's unset variable would give.
      if (!options.userText || options.userText->empty()) {
        return Failure{"--user needs a user's name or uid"};
      }
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--for") {
      options.forText = value();
      if (!options.forText) return Failure{"--for needs a duration such as 2h"};
    } else if (arg == "--until") {
      options.untilText = value();
      if (!options.untilText) return Failure{"--until needs a time such as 18:30"};
    } else if (arg == "--team-id" || arg == "--name" || arg == "--output" || arg == "--on" ||
               arg == "--unit-dir" || arg == "--window" || arg == "--organization") {
      // The last arm of the choice below is unitDir, so an option added to the condition above
      // needs an arm of its own or its value lands there.
      auto text = value();
      if (!text) return Failure{arg + " needs a value"};
      (arg == "--team-id"        ? options.teamId
       : arg == "--name"         ? options.name
       : arg == "--on"           ? options.on
       : arg == "--output"       ? options.output
       : arg == "--window"       ? options.window
       : arg == "--organization" ? options.organization
                                 : options.unitDir) = std::move(text);
    } else if (arg == "--watch") {
      options.watch = WallDuration(2.0);
      // The interval is optional: the next word is taken only if it starts with a digit, else two
      // seconds stand. "--watch 5" is parsed as "5s".
      if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] >= '0' &&
          args[i + 1][0] <= '9') {
        const auto seconds = parseDuration(args[++i] + "s");
        if (!seconds) return Failure{"--watch takes whole seconds"};
        options.watch = *seconds;
      }
    } else if (arg == "--today" || arg == "--week") {
      // These share one field with --days, so the last one given wins.
      options.days = arg == "--today" ? 1 : 7;
    } else if (arg == "--days") {
      const auto v = value();
      std::uint32_t days = 0;
      // "7d" fails because parsing stops before its end. A number too large for 32 bits is read to
      // its end but leaves days at 0, which is refused, as is an empty word.
      if (!v ||
          std::from_chars(v->data(), v->data() + v->size(), days).ptr != v->data() + v->size() ||
          days == 0 || days > kMaxUsageDays) {
        return Failure{"--days takes a number of days from 1 to " + std::to_string(kMaxUsageDays)};
      }
      options.days = days;
    } else if (arg == "--app") {
      options.app = value();
      if (!options.app || options.app->empty()) return Failure{"--app needs an application ID"};
    } else if (arg == "-h" || arg == "--help") {
      options.command = verbSpec(Verb::help).name;
    } else if (arg == "--") {
      // Runs i to the end, which also ends the outer loop; words here are operands even if no
      // command was given.
      for (++i; i < args.size(); ++i) options.operands.push_back(args[i]);
    } else if (arg.starts_with("--")) {
      return Failure{"unknown option " + arg};
    } else if (options.command.empty()) {
      options.command = arg;
    } else {
      options.operands.push_back(arg);
    }
  }
  // An unknown word is runCtl's to refuse; options are checked against the verb they go with.
  options.verb = typedVerb(options.command);
  // Help skips the checks below, so it is answered whatever options stand beside it.
  if (options.verb == nullptr || options.verb->verb == Verb::help) return options;
  if (auto wrong = misplacedOption(*options.verb, options)) return Failure{*wrong};
  if (options.userText && options.everyone) {
    return Failure{"--user and --everyone name two different sets of people: give one"};
  }
  return options;
}

}  // namespace tey
