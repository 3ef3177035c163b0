#include "platform/linux/command/linux_ctl.h"

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/plist_reader.h"
#include "companion/control_protocol.h"
#include "companion/user_names.h"
#include "platform/linux/command/control_client.h"
#include "platform/linux/command/installed_apps.h"
#include "platform/linux/command/process_views.h"
#include "platform/linux/command/schedules.h"
#include "platform/linux/file_block_list_store.h"

namespace {

volatile sig_atomic_t stopWatching = 0;

const auto wallClock = std::make_shared<const tey::RealTimeSource>();

// The verbs of Linux: the processes' views, installed applications and schedules.
std::optional<int> linuxVerb(tey::Verb verb, const tey::CtlOptions& options,
                             tey::BlockListStore& store, tey::CtlStreams io) {
  using namespace tey;
  switch (verb) {
    case Verb::why:
      return whyVerb(store, options, wallClock->now(), io);
    case Verb::installed:
      return installedVerb(options, io);
    case Verb::schedule:
      return scheduleVerb(options, io);
    case Verb::apps:
      if (options.watch) {
        struct sigaction action {};
        action.sa_handler = [](int) { stopWatching = 1; };
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
      }
      return appsVerb(
          store, options, *wallClock, [] { return stopWatching != 0; }, io);
    case Verb::install:
    case Verb::uninstall:
      return refuse(io, options.command +
                            " is for the Mac companion; on Linux, scripts/install.sh installs "
                            "the service");
    default:
      return std::nullopt;
  }
}

// The block list as the running filter enforces it and lets this user see it, for apps and why:
// the file is root's alone.
class SeenBlockListStore final : public tey::BlockListStore {
 public:
  explicit SeenBlockListStore(tey::PlistDictionary vendor) : vendor_(std::move(vendor)) {}
  std::string name() const override { return "the running filter's block list"; }
  std::variant<tey::PlistDictionary, tey::Failure> read() const override { return vendor_; }
  std::optional<tey::Failure> edit(const tey::VendorEdit&) override {
    return tey::Failure{"the running filter's block list is only read here", EROFS};
  }

 private:
  tey::PlistDictionary vendor_;
};

// Blocks change through the running filter, which asks polkit whether the caller may; without
// it, only root may edit the file, and every command says that the filter is not running. The
// words were checked before: the verb table's.
std::optional<int> throughTheFilter(const tey::CtlOptions& options, tey::CtlStreams io) {
  using namespace tey;
  const VerbSpec& spec = *options.verb;
  if (spec.route == FilterRoute::none) return std::nullopt;
  const bool changes = spec.allowance != Allowance::anyone;
  const bool status = spec.verb == Verb::status;
  // A file named with --config is edited as such, unless a socket is named too.
  const bool direct = options.configGiven && !options.controlGiven && !status;
  ControlRequest request{spec.verb, options.operands, std::nullopt, options.json, options.locked};
  if (spec.verb == Verb::block) {
    request.user = options.user;
    request.everyone = options.everyone;
  }
  if (spec.verb == Verb::usage) {  // the usage ledger's words
    request.user = options.user;
    request.everyone = options.everyone;
    request.days = options.days;
    if (options.app) request.ids = {*options.app};
  }
  if (spec.verb == Verb::block) {
    const auto end = blockEndOf(options, wallClock->now(), io);
    if (!end) return kCtlBadInput;
    request.until = *end;
    // A block of an ID that nothing installed carries blocks nothing: say so.
    if (!options.force) {
      const InstalledApps installed;
      for (const auto& id : options.operands) {
        if (auto why = installed.whyNotInstalled(id)) return refuse(io, *why);
      }
    }
  }
  // apps and why only ask whether it runs, and go on whatever the answer.
  const bool probe = spec.route == FilterRoute::probed;
  if (probe) request = {Verb::blocks, {}, std::nullopt, false, false};
  if (direct) {
    // The file is edited as it stands; a filter that follows it takes the change when it reads
    // it. With none running, the change waits for one: say so, as below.
    if (changes) {
      const auto running =
          askFilter(options.control, {Verb::status, {}, std::nullopt, false, false});
      if (const auto* failure = std::get_if<Failure>(&running);
          failure && noFilterListens(*failure)) {
        io.err << "tey-filter-ctl: note: the filter is not running; the change is written to "
               << options.config << " and counts once it starts\n";
      }
    }
    return std::nullopt;
  }
  // A long list is written out as it comes; the block list for apps and why is gathered.
  std::string seen;
  auto answer = askFilter(options.control, request, [&](std::string_view part) {
    if (probe) {
      seen += part;
    } else {
      io.out << part;
    }
  });
  if (const auto* reply = std::get_if<ControlReply>(&answer)) {
    if (probe) {
      // A filter from before the blocks request: the file, as then.
      if (reply->status == kCtlBadInput && reply->err.find("unknown verb") != std::string::npos) {
        return std::nullopt;
      }
      if (reply->status != 0) {
        io.err << reply->err;
        return reply->status;
      }
      auto parsed = parsePropertyListWithReason(seen + reply->out);
      auto* vendor = parsed.value ? std::get_if<PlistDictionary>(&parsed.value->value) : nullptr;
      if (vendor == nullptr) return fail(io, "the filter's block list could not be read");
      SeenBlockListStore store(std::move(*vendor));
      return linuxVerb(spec.verb, options, store, io);
    }
    io.out << reply->out;
    io.err << reply->err;
    return reply->status;
  }
  const auto& failure = std::get<Failure>(answer);
  // No answer: a filter that runs all the same (its socket file removed, say) is not a
  // stopped one, and is not said to be.
  const auto runningPid = filterRunningFor(options.control);
  const std::string unreachable = runningPid
                                      ? "the filter runs (pid " + std::to_string(*runningPid) +
                                            ") but cannot be reached at " + options.control
                                      : "";
  if (spec.verb == Verb::usage) {  // the usage ledger is the running filter's alone
    return fail(io, runningPid                 ? unreachable + " (" + failure.text() + ")"
                    : noFilterListens(failure) ? "the filter is not running; usage is counted "
                                                 "while it runs (start it: sudo systemctl start "
                                                 "tey-filter)"
                                               : failure.text());
  }
  if (probe) {
    if (runningPid) {
      io.err << "tey-filter-ctl: note: " << unreachable << "\n";
    } else if (noFilterListens(failure)) {
      io.err << "tey-filter-ctl: note: the filter is not running; no connection is filtered\n";
      // The file is root's alone; and with no filter, nothing is blocked.
      if (::geteuid() != 0) {
        SeenBlockListStore none({});
        return linuxVerb(spec.verb, options, none, io);
      }
    }
    return std::nullopt;
  }
  if (status && runningPid) {
    if (options.json) {
      io.out << "{\"running\":true,\"reachable\":false,\"pid\":" << *runningPid << "}\n";
    } else {
      io.out << "The filter is running (pid " << *runningPid << ") but cannot be reached at "
             << options.control << " (" << failure.text()
             << "). It makes its socket again within a second; if this lasts, restart it: sudo "
                "systemctl restart tey-filter\n";
    }
    return kCtlFailed;
  }
  if (status && noFilterListens(failure)) {
    if (const auto failed = serviceFailureFor(options.control)) {
      if (options.json) {
        io.out << "{\"running\":false,\"failedAt\":" << nlohmann::json(failed->at).dump()
               << ",\"failure\":" << nlohmann::json(failed->result).dump() << "}\n";
      } else {
        io.out << "The filter is not running: its service failed (" << failed->result << ") at "
               << failed->at
               << " and is not started again, so no connection is filtered. Why: journalctl -u "
                  "tey-filter -p err; start it: sudo systemctl restart tey-filter\n";
      }
      return kCtlFailed;
    }
    io.out << (options.json
                   ? "{\"running\":false}\n"
                   : "The filter is not running. Start it: sudo systemctl start tey-filter\n");
    return kCtlFailed;
  }
  if (!noFilterListens(failure) || options.controlGiven) {
    return fail(io, runningPid ? unreachable + " (" + failure.text() + ")" : failure.text());
  }
  if (changes && ::geteuid() != 0) {
    return fail(io, runningPid ? unreachable +
                                     "; try again in a moment (without it only root may change "
                                     "the block list)"
                               : "the filter is not running, and without it only root may "
                                 "change the block list (start it: systemctl start tey-filter)");
  }
  if (!changes && ::geteuid() != 0) {
    // The list holds each user's own blocks; only the filter shows a user what is theirs to see.
    return fail(io, runningPid ? unreachable +
                                     "; try again in a moment (without it only root may "
                                     "read the block list)"
                               : "the filter is not running, so nothing is blocked; without it "
                                 "only root may read the block list (start it: sudo systemctl "
                                 "start tey-filter)");
  }
  if (runningPid) {
    io.err << "tey-filter-ctl: note: " << unreachable
           << (changes ? "; the change is written to " + options.config + ", which it follows"
                       : "; these blocks are read from " + options.config)
           << "\n";
    return std::nullopt;
  }
  io.err << "tey-filter-ctl: note: the filter is not running"
         << (changes ? "; the change is written to " + options.config + " and counts once it starts"
                     : "; these blocks count once it starts")
         << "\n";
  return std::nullopt;
}

}  // namespace

namespace tey {

CtlPlatform linuxCtlPlatform() {
  return {CommandPlatform::linux,
          [](const CtlOptions& options) {
            // A file named for reading must be there; block and unblock make it.
            const bool writes = options.verb && options.verb->allowance != Allowance::anyone;
            return std::make_unique<FileBlockListStore>(options.config,
                                                        options.configGiven && !writes);
          },
          wallClock,
          linuxVerb,
          throughTheFilter,
          calendarWindow,
          userIdOf,
          [](std::uint32_t uid) { return userNameOf(uid); },
          nullptr};  // the filter settles whose a block is; root's own edits are everyone's
}

}  // namespace tey
