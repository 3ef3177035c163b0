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

// The verbs of Linux: the processes' views and schedules.
std::optional<tey::CtlAnswer> linuxVerb(tey::Verb verb, const tey::CtlOptions& options,
                                        tey::BlockListStore& store, tey::CtlStreams io) {
  using namespace tey;
  const auto written = [](int status) { return CtlAnswer::written(status); };
  switch (verb) {
    case Verb::why:
      return written(whyVerb(store, options, wallClock->now(), io));
    case Verb::schedule:
      if (!options.operands.empty() && options.operands.front() == "list") {
        return CtlAnswer::of(scheduleList(options), {wallClock->now(), options.json});
      }
      return written(scheduleVerb(options, io));
    case Verb::apps:
      if (!options.watch) {
        const WallTime now = wallClock->now();
        return CtlAnswer::of(appsOperation(store, now), {now, options.json});
      }
      {
        struct sigaction action {};
        action.sa_handler = [](int) { stopWatching = 1; };
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
      }
      return written(appsVerb(
          store, options, *wallClock, [] { return stopWatching != 0; }, io));
    case Verb::install:
    case Verb::uninstall:
      return written(refuse(io, options.command +
                                    " is for the Mac companion; on Linux, scripts/install.sh "
                                    "installs the service"));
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
  tey::Expected<tey::PlistDictionary> read() const override { return vendor_; }
  tey::Expected<void> edit(const tey::VendorEdit&) override {
    return tey::Failure{"the running filter's block list is only read here", EROFS};
  }

 private:
  tey::PlistDictionary vendor_;
};

// The rows of a typed list as they come, in pieces of their lines: each whole row is handed on.
class RowReader {
 public:
  explicit RowReader(std::function<void(tey::BlockRowData)> take) : take_(std::move(take)) {}
  void add(std::string_view piece) {
    pending_ += piece;
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      if (auto row = tey::blockRowFromJson(std::string_view(pending_).substr(start, end - start))) {
        take_(std::move(*row));
      } else {
        bad_ = true;
      }
    }
    pending_.erase(0, start);
  }
  bool whole() const { return !bad_ && pending_.empty(); }

 private:
  std::function<void(tey::BlockRowData)> take_;
  std::string pending_;
  bool bad_ = false;
};

// Blocks change through the running filter, which asks polkit whether the caller may; without
// it, only root may edit the file, and every command says that the filter is not running. The
// words were checked before: the verb table's. The filter answers block, unblock, list and
// status as data, which is worded here, in the asker's time zone.
std::optional<tey::CtlAnswer> throughTheFilter(const tey::CtlOptions& options, tey::CtlStreams io) {
  using namespace tey;
  const VerbSpec& spec = *options.verb;
  if (spec.route == FilterRoute::none) return std::nullopt;
  const bool changes = spec.allowance != Allowance::anyone;
  const bool status = spec.verb == Verb::status;
  const WallTime now = wallClock->now();
  const RenderContext context{now, options.json};
  const auto done = [](int exit) { return CtlAnswer::written(exit); };
  // Why the verb could not be had: shown by whoever ran the command, in its own words.
  const auto failedWith = [&](Failure failure) {
    return CtlAnswer::of(Expected<VerbResult>(std::move(failure)), context);
  };
  const auto answered = [&](VerbResult result) {
    const int exit = exitStatusOf(result);
    return CtlAnswer{exit, Expected<VerbResult>(std::move(result)), context};
  };
  // A file named with --config is edited as such, unless a socket is named too.
  const bool direct = options.configGiven && !options.controlGiven && !status;
  ControlRequest request{spec.verb, options.operands, std::nullopt, options.json, options.locked};
  request.typed = true;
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
    auto end = blockEndFor(options, now);
    if (auto* refusal = std::get_if<Refusal>(&end)) return answered(std::move(*refusal));
    request.until = std::get<WallTime>(end);
    // A block of an ID that nothing installed carries blocks nothing: say so.
    if (!options.force) {
      const InstalledApps installed;
      for (const auto& id : options.operands) {
        if (auto why = installed.whyNotInstalled(id)) return done(refuse(io, *why));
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
      if (!running && noFilterListens(running.failure())) {
        io.err << "tey-filter-ctl: note: the filter is not running; the change is written to "
               << options.config << " and counts once it starts\n";
      }
    }
    return std::nullopt;
  }
  // A long list is written out as it comes as JSON, or gathered for a window and for text,
  // whose columns line up by every row; the block list for apps and why is gathered.
  std::string seen;
  ListResult gathered;
  const bool gather = options.asData || !options.json;
  ListWriter writer(context);
  RowReader rows([&](BlockRowData row) {
    if (gather) {
      gathered.rows.push_back(std::move(row));
    } else {
      io.out << writer.row(row);
    }
  });
  bool rowsCame = false;
  auto answer = askFilter(
      options.control, request,
      [&](std::string_view part) {
        if (probe) {
          seen += part;
        } else {
          io.out << part;
        }
      },
      [&](std::string_view piece) {
        rowsCame = true;
        rows.add(piece);
      });
  if (auto* reply = answer ? &*answer : nullptr) {
    if (probe) {
      // A filter from before the blocks request: the file, as then.
      if (reply->status == kCtlBadInput && reply->err.find("unknown verb") != std::string::npos) {
        return std::nullopt;
      }
      if (reply->status != 0) {
        io.err << reply->err;
        return done(reply->status);
      }
      auto parsed = parsePropertyListWithReason(seen + reply->out);
      auto* vendor = parsed ? std::get_if<PlistDictionary>(&parsed->value) : nullptr;
      if (vendor == nullptr) return failedWith({"the filter's block list could not be read", 0});
      SeenBlockListStore store(std::move(*vendor));
      return linuxVerb(spec.verb, options, store, io);
    }
    io.out << reply->out;
    io.err << reply->err;
    // A filter from before results answers in its own words, as printed.
    if (!reply->result) return done(reply->status);
    if (rowsCame && !rows.whole()) return failedWith({"the filter's list could not be read", 0});
    if (auto* refusal = std::get_if<Refusal>(&*reply->result);
        refusal && refusal->code == RefusalCode::notAllowed) {
      // What to do instead names this person's own words and clock, as it is now: a --for
      // counts from when the advice is given, not from before a dialog was left waiting.
      if (spec.verb == Verb::block && options.forText) {
        const auto end = blockEndFor(options, wallClock->now());
        if (const auto* at = std::get_if<WallTime>(&end)) request.until = *at;
      }
      settleWhose(request, static_cast<std::uint32_t>(::geteuid()));
      refusal->values.resize(2);
      refusal->values[1] = refusalAdvice(request, static_cast<std::uint32_t>(::geteuid()));
    }
    if (auto* list = std::get_if<ListResult>(&*reply->result)) {
      // Rows in the reply itself (from a store rather than what is enforced) follow the parts'.
      for (auto& row : list->rows) {
        if (gather) {
          gathered.rows.push_back(std::move(row));
        } else {
          io.out << writer.row(row);
        }
      }
      if (!options.asData) {
        if (gather) {
          ListWriter aligned(context, gathered.rows);
          for (const auto& row : gathered.rows) io.out << aligned.row(row);
          io.out << aligned.finish();
        } else {
          io.out << writer.finish();
        }
        return done(reply->status);
      }
      *reply->result = std::move(gathered);
    }
    return CtlAnswer{reply->status, Expected<VerbResult>(std::move(*reply->result)), context};
  }
  const auto& failure = answer.failure();
  // No answer: a filter that runs all the same (its socket file removed, say) is not a
  // stopped one, and is not said to be.
  const auto runningPid = filterRunningFor(options.control);
  const std::string unreachable = runningPid
                                      ? "the filter runs (pid " + std::to_string(*runningPid) +
                                            ") but cannot be reached at " + options.control
                                      : "";
  if (spec.verb == Verb::usage) {  // the usage ledger is the running filter's alone
    return failedWith(Failure{runningPid ? unreachable + " (" + failure.text() + ")"
                              : noFilterListens(failure)
                                  ? "the filter is not running; usage is counted while it runs "
                                    "(start it: sudo systemctl start tey-filter)"
                                  : failure.text(),
                              0});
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
    FilterStatus state;
    state.running = true;
    state.unreachable = true;
    state.pid = *runningPid;
    state.control = options.control;
    state.unreachableWhy = failure.text();
    return answered(std::move(state));
  }
  if (status && noFilterListens(failure)) {
    FilterStatus state;
    if (const auto failed = serviceFailureFor(options.control)) {
      state.failedAt = failed->at;
      state.failure = failed->result;
    }
    return answered(std::move(state));
  }
  if (!noFilterListens(failure) || options.controlGiven) {
    if (!runningPid) return failedWith(failure);
    return failedWith({unreachable + " (" + failure.text() + ")", 0});
  }
  if (changes && ::geteuid() != 0) {
    return failedWith(Failure{
        runningPid ? unreachable + "; try again in a moment (without it only root may change "
                                   "the block list)"
                   : "the filter is not running, and without it only root may "
                     "change the block list (start it: sudo systemctl start tey-filter)",
        0});
  }
  if (!changes && ::geteuid() != 0) {
    // The list holds each user's own blocks; only the filter shows a user what is theirs to see.
    return failedWith(
        Failure{runningPid ? unreachable + "; try again in a moment (without it only root may "
                                           "read the block list)"
                           : "the filter is not running, so nothing is blocked; without it "
                             "only root may read the block list (start it: sudo systemctl "
                             "start tey-filter)",
                0});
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

CommandPlatform LinuxCtlPlatform::platform() const { return CommandPlatform::linux; }

std::unique_ptr<BlockListStore> LinuxCtlPlatform::store(const CtlOptions& options) const {
  // A file named for reading must be there; block and unblock make it.
  const bool writes = options.verb && options.verb->allowance != Allowance::anyone;
  return std::make_unique<FileBlockListStore>(options.config, options.configGiven && !writes);
}

WallTime LinuxCtlPlatform::now() const { return wallClock->now(); }

std::optional<CtlAnswer> LinuxCtlPlatform::verb(Verb verb, const CtlOptions& options,
                                                BlockListStore& store, CtlStreams io) const {
  return linuxVerb(verb, options, store, io);
}

std::optional<CtlAnswer> LinuxCtlPlatform::first(const CtlOptions& options, CtlStreams io) const {
  return throughTheFilter(options, io);
}

CtlPlatform::Window LinuxCtlPlatform::window(const std::string& calendar, WallDuration length,
                                             WallTime now) const {
  return calendarWindow(calendar, length, now);
}

std::optional<std::uint32_t> LinuxCtlPlatform::userId(const std::string& name) const {
  return userIdOf(name);
}

std::string LinuxCtlPlatform::userName(std::uint32_t uid) const { return userNameOf(uid); }

std::optional<std::vector<InstalledRow>> LinuxCtlPlatform::installedApps() const {
  return InstalledApps().rows();
}

const CtlPlatform& linuxCtlPlatform() {
  static const LinuxCtlPlatform platform;
  return platform;
}

}  // namespace tey
