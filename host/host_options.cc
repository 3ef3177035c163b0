/*
 * Turns the command line into a HostOptions, or into a Failure that names the first mistake found,
 * and holds the usage text. One pass over the arguments reads each option and checks its value by
 * itself. Rules that involve several options are checked after that pass, so the order in which
 * options are given does not matter to them. A request for help or the version returns from inside
 * the pass and so skips those rules.
 */
#include "host/host_options.h"

#include <charconv>

namespace tey {

// The text is a string literal, so the pointer stays valid for the whole run and nobody frees it.
// Ranges, choices and defaults in it are written by hand: a change in parseHostOptions or in a
// HostOptions default, such as the 90 days, has to be repeated here.
const char* hostUsage() {
  return "usage: tey-filter-host --config FILE [--control SOCKET] [--log-level "
         "default|error|none]\n"
         "       tey-filter-host --config FILE --nfqueue N [--queue-balance] [--explain]\n"
         "                       [--format text|json] [--on-overload pass|drop] [--no-ebpf]\n"
         "                       [--state-dir DIR] [--usage-days N | --no-usage]\n"
         "                       [--metrics-dir DIR]\n"
         "       tey-filter-host --trace FILE|- [--config FILE] [--format text|json] [--explain]\n"
         "                       [--root DIR] [--os-version X.Y.Z] [--live-processes] [--stats]\n"
         "                       [--log-level default|error|none]\n"
         "       tey-filter-host --help | --version\n"
         "\n"
         "  --config FILE     property-list file whose top-level dictionary is the vendor\n"
         "                    configuration; followed for changes unless replaying a trace\n"
         "  --control SOCKET  answer tey-filter-ctl's requests on this Unix socket (the\n"
         "                    service uses /run/tey-filter/control); who may change what is\n"
         "                    polkit's call: org.pelmo.tey.block, org.pelmo.tey.unblock\n"
         "                    (and who sees every user's own blocks: org.pelmo.tey.see-all)\n"
         "  --polkit-bus A    ask the polkit authority on this D-Bus address (tests)\n"
         "  --trace FILE|-    replay flow events (JSON Lines) and print each verdict\n"
         "  --nfqueue N       filter the real connections of this network namespace through\n"
         "                    netfilter queue N (needs root); traffic passes if the program dies\n"
         "  --queue-balance   spread the connections over one queue per core (N, N+1, ...),\n"
         "                    each served by a thread of its own\n"
         "  --on-overload A   when the queue is full: pass (default) lets packets through\n"
         "                    undecided, drop drops them (new connections stall instead)\n"
         "  --no-ebpf         find the owners of sockets through /proc alone\n"
         "  --state-dir DIR   keep here what each block has run, so that a restart does not\n"
         "                    begin it anew when the clock was set forward (the service uses\n"
         "                    /var/lib/tey-filter)\n"
         "  --usage-days N    keep N days of each application's network time, bytes and\n"
         "                    refusals in DIR/usage.sqlite (default 90; without --state-dir\n"
         "                    they are counted in memory only)\n"
         "  --no-usage        count no usage\n"
         "  --metrics-dir DIR write tey_filter.prom there every minute, while DIR exists, for\n"
         "                    the node exporter's textfile collector (the service uses\n"
         "                    /var/lib/prometheus/node-exporter)\n"
         "  --format F        text (default) or json\n"
         "  --explain         add what the ownership chain found to each verdict\n"
         "  --root DIR        folder read as the machine's / for bundle files (default /)\n"
         "  --os-version V    the simulated system version (default 15.0.0)\n"
         "  --live-processes  take processes from this machine instead of the trace\n"
         "  --stats           at the end, say on stderr how fast the replay ran\n"
         "  --log-level L     what the filter log writes (default: default)\n";
}

namespace {

// Reads one to three numbers separated by dots and answers from the first alone: "14.6.1" gives
// false, "15" gives true. Malformed text gives nullopt, which the caller must keep apart from
// false.
std::optional<bool> osVersionAtLeast15(const std::string& text) {
  int parts[3] = {0, 0, 0};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    const auto [next, error] = std::from_chars(at, end, parts[i]);
    // An empty range, a letter or a number too big for int ends here through the error code.
    // from_chars does accept a minus sign, so negative parts need their own test.
    if (error != std::errc() || parts[i] < 0) return std::nullopt;
    at = next;
    // Text that ends after a number is complete, so "15" and "15.0" are accepted.
    if (at == end) break;
    if (*at != '.' || i == 2) return std::nullopt;
    ++at;
  }
  if (at != end) return std::nullopt;
  return parts[0] >= 15;
}

}  // namespace

// Expects the arguments without the program's name, since the first element is already read as an
// option. When an option is repeated with good values, the last one wins.
Expected<HostOptions> parseHostOptions(const std::vector<std::string>& args) {
  HostOptions options;
  // usageDays has a default, so its value cannot tell whether the option was given: "--usage-days
  // 90" looks like no option at all. The checks after the loop need to know.
  bool usageGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument as the value and moves i past it, so it must be called once per
    // option. Whatever stands there is taken: in "--trace --stats" the trace file is "--stats". At
    // the end of the list it returns nullopt and leaves i alone.
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Answers with fresh options, so that nothing read before shows in the result, and leaves the
    // rest unread: "--help --bogus" is help, while "--bogus --help" has already failed.
    if (arg == "-h" || arg == "--help" || arg == "--version") {
      HostOptions asked;
      (arg == "--version" ? asked.version : asked.help) = true;
      return asked;
    }
    if (arg == "--explain") {
      options.explain = true;
    } else if (arg == "--live-processes") {
      options.liveProcesses = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--queue-balance") {
      options.queueBalance = true;
    } else if (arg == "--no-ebpf") {
      options.ebpf = false;
    } else if (arg == "--no-usage") {
      options.usage = false;
    } else if (arg == "--usage-days") {
      const auto v = value();
      int days = 0;
      // Comparing ptr with the end refuses trailing text, as in "30d". The error code need not be
      // read: on an empty or overflowing value days stays 0, which the range refuses.
      if (!v ||
          std::from_chars(v->data(), v->data() + v->size(), days).ptr != v->data() + v->size() ||
          days < 1 || days > 3660) {
        return Failure{"--usage-days takes a number of days from 1 to 3660"};
      }
      options.usageDays = days;
      usageGiven = true;
    } else if (arg == "--on-overload") {
      const auto v = value();
      if (!v || (*v != "pass" && *v != "drop")) {
        return Failure{"--on-overload takes pass or drop"};
      }
      options.dropOnOverload = *v == "drop";
    } else if (arg == "--nfqueue") {
      const auto v = value();
      // Starts at -1 because 0 is a valid queue: a value that from_chars cannot store leaves it
      // negative and is refused below.
      int queue = -1;
      if (!v ||
          std::from_chars(v->data(), v->data() + v->size(), queue).ptr != v->data() + v->size() ||
          queue < 0 || queue > 65535) {
        return Failure{"--nfqueue takes a queue number from 0 to 65535"};
      }
      options.nfqueue = queue;
    } else if (arg == "--config" || arg == "--trace" || arg == "--format" || arg == "--root" ||
               arg == "--os-version" || arg == "--log-level" || arg == "--control" ||
               arg == "--polkit-bus" || arg == "--state-dir" || arg == "--metrics-dir") {
      const auto v = value();
      if (!v) return Failure{arg + " needs a value"};
      if (arg == "--metrics-dir") {
        // The empty test must come first, since front() on an empty string is undefined.
        if (v->empty() || v->front() != '/') {
          return Failure{"--metrics-dir takes an absolute path"};
        }
        options.metricsDir = *v;
      } else if (arg == "--state-dir") {
        if (v->empty() || v->front() != '/') {
          return Failure{"--state-dir takes an absolute path"};
        }
        options.stateDir = *v;
      } else if (arg == "--control") {
        if (v->empty() || v->front() != '/') return Failure{"--control takes an absolute path"};
        options.controlSocket = *v;
      } else if (arg == "--polkit-bus") {
        options.polkitBus = *v;
      } else if (arg == "--config") {
        options.configFile = *v;
      } else if (arg == "--trace") {
        options.traceFile = *v;
      } else if (arg == "--root") {
        options.root = *v;
      } else if (arg == "--format") {
        if (*v != "json" && *v != "text") return Failure{"--format takes text or json"};
        options.jsonOutput = *v == "json";
      } else if (arg == "--os-version") {
        // Only the answer to "15 or later" is kept; the version itself is not stored.
        const auto at15 = osVersionAtLeast15(*v);
        if (!at15) return Failure{"--os-version takes X.Y.Z, e.g. 14.6.1"};
        options.osAtLeast15 = *at15;
      } else {
        // --log-level is the one name of the outer list without a branch of its own. A name added
        // to that list needs its own branch too, or its value would be read as a log level.
        const auto level = parseLogThreshold(*v);
        if (!level) return Failure{"--log-level takes default, error or none"};
        options.logLevel = *level;
      }
    } else {
      return Failure{"unknown option " + arg};
    }
  }
  // An empty command line ends here. The order of the checks from here on decides which message is
  // given when several rules are broken.
  if (!options.configFile && !options.traceFile) return Failure{"give --config or --trace"};
  // Switches leave no record of having been given; they are noticed by differing from their
  // defaults, hence the negated ebpf here and the negated usage below.
  if ((options.queueBalance || options.dropOnOverload || !options.ebpf || options.stateDir) &&
      !options.nfqueue) {
    return Failure{"--queue-balance, --on-overload, --no-ebpf and --state-dir go with --nfqueue"};
  }
  if ((usageGiven || !options.usage || options.metricsDir) && !options.nfqueue) {
    return Failure{"--usage-days, --no-usage and --metrics-dir go with --nfqueue"};
  }
  if (usageGiven && !options.usage) return Failure{"--usage-days and --no-usage: give one"};
  // The first check is content with a trace alone, so "--trace - --nfqueue 7" gets this far and is
  // refused here.
  if (options.nfqueue && (options.traceFile || !options.configFile)) {
    return Failure{"--nfqueue goes with --config and not with --trace"};
  }
  // Refused even when --config is given beside the trace.
  if ((options.controlSocket || !options.polkitBus.empty()) && options.traceFile) {
    return Failure{"--control and --polkit-bus go with --config, not with --trace"};
  }
  if (!options.polkitBus.empty() && !options.controlSocket) {
    return Failure{"--polkit-bus goes with --control"};
  }
  if (!options.traceFile && (options.liveProcesses || options.stats)) {
    return Failure{"--live-processes and --stats go with --trace"};
  }
  // With --config alone, neither a replay nor a queue is there to print verdicts for.
  if (!options.traceFile && !options.nfqueue && (options.explain || options.jsonOutput)) {
    return Failure{"--format and --explain go with --trace or --nfqueue"};
  }
  return options;
}

}  // namespace tey
