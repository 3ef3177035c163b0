// tey-filter-host: plays the operating system for the filter on Linux. With --config it runs
// the filter and follows the configuration file; with --trace it replays recorded flows.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "blocklist/block_list_edit.h"
#include "blocklist/block_sections.h"
#include "blocklist/filter_block_list.h"
#include "blocklist/held_blocks.h"
#include "common/escape_text.h"
#include "common/guarded.h"
#include "companion/managed_policy.h"
#include "companion/user_names.h"
#include "host/host_options.h"
#include "judge/filter_log.h"
#include "judge/judge.h"
#include "platform/linux/config_file.h"
#include "platform/linux/control/control_server.h"
#include "platform/linux/enforced_block_list.h"
#include "platform/linux/identity/linux_app_identity.h"
#include "platform/linux/identity/linux_process_layer.h"
#include "platform/linux/live/kernel/queue_channel.h"
#include "platform/linux/live/live_filter_host.h"
#include "platform/linux/managed_folder.h"
#include "platform/linux/replay/trace_replay.h"
#include "platform/linux/stderr_log.h"
#include "platform/linux/usage/metrics_file.h"
#include "platform/linux/usage/usage_answer.h"
#include "platform/linux/verdict_output.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"

namespace tey {
namespace {

// The host's own log lines: same subsystem as the filter, category "host".
LogChannel& hostLog() {
  static LogChannel channel("com.pelmo.tey.filter", "host");
  return channel;
}

// Decisions come from every queue's thread; each line is written whole.
void printLiveDecision(const HostOptions& options, const LiveDecision& d) {
  static Mutex output;
  MutexLock lock(output);
  const char* event = d.atExec ? "exec" : d.newFlow ? "new-flow" : "data";
  const char* direction = d.inbound ? "inbound" : "outbound";
  if (options.jsonOutput) {
    nlohmann::ordered_json line;
    line["event"] = event;
    line["flow"] = d.flow;
    line["direction"] = direction;
    line["verdict"] = d.verdict;
    line["why"] = explanationJson(d.decidedBy, d.why);
    std::cout << jsonLine(line) << std::endl;
  } else {
    char head[64];
    std::snprintf(head, sizeof(head), "%-9s %-9s %-12s", event, direction, d.verdict.c_str());
    std::cout << head << escaped(d.flow) << "  " << explanationText(d.decidedBy, d.why)
              << std::endl;
  }
}

// The block list's file is the filter's store: what it says of a file that cannot be read is
// an error, with the file's real state and what is in force meanwhile (consequence, "; ...").
void sayListProblem(const std::string& file, const std::string& problem,
                    const std::string& consequence) {
  if (problem.empty()) {
    hostLog().log(LogLevel::defaultLevel,
                  [&] { return "the block list " + escaped(file) + " can be read again"; });
    return;
  }
  hostLog().log(LogLevel::error, [&] {
    return "the block list " + escaped(file) + " " + escaped(problem) + consequence;
  });
}

void sayPolicySkipped(const std::filesystem::path& file, const std::string& problem) {
  hostLog().log(LogLevel::error, [&] {
    return "the policy file " + escaped(file.string()) + " " + escaped(problem) +
           "; skipped, the other policy files count";
  });
}

// The blocks of a stand-in that the policy sets as well, no later than it: the policy's, not
// the list's, and merged in again by the filter; left out of a list the command may write.
PlistDictionary withoutPolicyBlocks(PlistDictionary vendor,
                                    const std::map<std::string, WallTime>& managed) {
  if (managed.empty()) return vendor;
  const auto covered = [&](const std::string& key, const PlistValue& value) {
    const auto found = managed.find(key);
    if (found == managed.end()) return false;
    const auto* whole = value.as<std::int64_t>();
    const auto* real = value.as<double>();
    const double end = whole ? static_cast<double>(*whole) : real ? *real : 0;
    return secondsSince1970(found->second) >= end;
  };
  forEachBlockSection(vendor, [&](PlistDictionary& blocks, std::optional<std::uint32_t> user) {
    std::erase_if(blocks.entries, [&](const auto& entry) {
      const auto* id = std::get_if<std::string>(&entry.first);
      return id != nullptr && covered(heldKey(user, *id), entry.second);
    });
  });
  return vendor;
}

// The file with the administrator's policy beside it (its problems are the follower's to say);
// problem: why the file gives none. standIn: the blocks the filter enforced last, from its state,
// so that a restart lifts none of them: for a file that is there but cannot be read, and for one
// that is missing while the state still records blocks that run (removing the file lifts no
// block; an empty list does). managed: the policy's blocks as read. started: what of it was put in
// force, for what follows.
struct StartFile {
  // What stands in for a file that gave no list at the start, without the policy's blocks: while
  // nothing is at the path, the command's first edit starts from it. Null when nothing does.
  std::shared_ptr<const PlistDictionary> standIn;
  bool readWhole = false;  // the file gave its list
  // The file's part of what is put in force (or the stand-in's), without the policy's blocks:
  // kept only beside a policy, for the follower to merge a changed one into.
  std::optional<PlistDictionary> withoutPolicy;
};
std::optional<PlistDictionary> readConfiguration(
    const std::string& file, std::string& problem,
    const std::function<std::optional<PlistDictionary>()>& standIn, const PolicyBudget& budget,
    std::shared_ptr<const std::map<std::string, WallTime>>& managed, StartFile& started) {
  auto read = readConfigFile(file);
  problem = read.problem;
  managed = std::make_shared<const std::map<std::string, WallTime>>(
      readManagedFolder(managedFolderBeside(file), budget).ends);
  if (!read.problem.empty() && standIn) read.vendorConfiguration = standIn();
  if (!read.problem.empty() && read.vendorConfiguration) {
    read.vendorConfiguration = withoutPolicyBlocks(std::move(*read.vendorConfiguration), *managed);
    started.standIn = std::make_shared<const PlistDictionary>(*read.vendorConfiguration);
  }
  started.readWhole = read.problem.empty();
  if (!read.problem.empty()) {
    sayListProblem(file, read.problem,
                   read.absent && read.vendorConfiguration
                       ? "; the blocks the filter enforced last, as its state keeps them, stay "
                         "in force (write an empty list to lift them); the next change through "
                         "the command writes them into a new file"
                   : read.absent ? "; nothing is blocked by it"
                   : read.vendorConfiguration
                       ? "; the blocks the filter enforced last, as its state keeps them, "
                         "stay in force until it can be read"
                       : "; nothing from it is in force until it can be read");
  }
  if (managed->empty()) return std::move(read.vendorConfiguration);
  started.withoutPolicy = read.vendorConfiguration.value_or(PlistDictionary{});
  return withManagedBlocks(read.vendorConfiguration.value_or(PlistDictionary{}), *managed);
}

// Set when a stop left a read of the configuration unfinished on a thread of its own: the
// process then ends without waiting for it.
std::atomic<bool> readLeftUnfinished{false};

// How long a stop waits for a read of the configuration under way before leaving it.
constexpr std::chrono::milliseconds kReadStopWait{50};

// Runs the filter on the configuration file and follows its changes until a stop signal;
// with --nfqueue, on the real connections of this network namespace. Everything it made is
// undone in reverse order when it goes out of scope.
class ConfigFileHost {
 public:
  ConfigFileHost(HostOptions options, int signals)
      : options_(std::move(options)), signals_(signals) {}

  ~ConfigFileHost() {
    metrics_.reset();  // its last file says the filter is down
    if (provider_) provider_->setDropListener(nullptr);
    if (judge_) judge_->setDropListener(nullptr);
    // No more requests. A drop being told may still hold the server: stopped here, it answers
    // nothing that needs what goes below.
    if (control_) control_->stop();
    control_.reset();
    // No more configuration changes; a read of a large list under way is not waited for. A
    // change under way may still ask the follower for the policy until it has stopped.
    const bool stopped = !follower_ || follower_->stop(kReadStopWait);
    followerSeen_.store(nullptr);
    if (!stopped) {
      static_cast<void>(follower_.release());
      readLeftUnfinished = true;
    }
    follower_.reset();
    if (provider_) provider_->stopFilterWithReason(StopReason::userInitiated, [] {});
    if (live_) live_->shutdown();  // removes the rules before anything else goes
    if (usage_) usage_->stop();    // the queues' last tallies written
  }

  // An exit status when the filter must not go on: its queue belongs to another filter (1), or
  // a stop signal came while it started (0).
  std::optional<int> start() {
    if (options_.nfqueue) {
      queues_ = options_.queueBalance
                    ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                    : 1;
      // The usage ledger: its own thread and file; each queue's thread tallies for it.
      if (options_.usage) {
        usage_ = UsageService::start(usageOptions());
      }
      live_ = std::make_shared<LiveFilterHost>(
          *options_.nfqueue, queues_, options_.explain,
          [this](const LiveDecision& d) { printLiveDecision(options_, d); }, hostLog(),
          LiveQueueOptions{options_.ebpf, options_.dropOnOverload,
                           options_.stateDir ? std::optional<std::string>(*options_.stateDir +
                                                                          "/held-blocks.json")
                                             : std::nullopt,
                           usageTallies()});
      // A queue another filter holds is that filter's: start nothing, touch nothing of it.
      // Nor without the right to filter, or a kernel that cannot.
      if (const auto failure = live_->claimQueue(); failure && queueRefused(failure->error)) {
        hostLog().log(LogLevel::error, [&] { return failure->text() + "; not starting"; });
        live_.reset();
        return 1;
      }
    }
    std::function<std::optional<PlistDictionary>()> standIn;
    if (live_) standIn = [clock = live_->blockClock()] { return clock->takenBlocks(); };
    // Measured before any policy is read: what a policy may take does not shrink with itself.
    const auto budget = policyBudgetOfThisProcess();
    std::shared_ptr<const std::map<std::string, WallTime>> managed;
    auto configuration = readUnlessStopped(standIn, budget, managed);
    if (!configuration) return 0;
    setConfiguration(std::move(*configuration), false);
    if (stopAsked()) return 0;
    // With a queue, the live filter asks the judge directly: real Linux processes are known by
    // their application IDs. Without one, the provider follows the configuration over the
    // in-memory host, as the extension's adapter does.
    if (live_) {
      // The identity cache keeps a descriptor per process it knows; allow what the system allows.
      rlimit files{};
      if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      auto identityOptions = LinuxIdentityOptions::fromEnvironment();
      identityOptions.bundleRoot = options_.root;
      judge_ = std::make_shared<Judge>(
          JudgeServices{std::make_shared<LinuxProcessLayer>(),
                        std::make_shared<RootedInfoPlistReader>(options_.root), live_->clock(),
                        std::make_shared<LinuxAppIdentifier>(std::move(identityOptions))});
      // The list in force now and each one the clock holds from here on.
      live_->attach(judge_);
      // Installing the rules: a failure is the filter's settings error, logged, and the program
      // goes on without filtering (fail-open).
      if (const auto failure = live_->startFiltering()) {
        filterLog().log(LogLevel::error,
                        [&] { return "Could not apply filter settings: " + failure->text(); });
      }
    } else {
      provider_ =
          FilterDataProvider::create({memory_, std::make_shared<LinuxProcessLayer>(),
                                      std::make_shared<RootedInfoPlistReader>(options_.root),
                                      std::make_shared<const RealTimeSource>(), nullptr});
      provider_->startFilterWithCompletionHandler([](std::optional<HostError>) {});
    }
    if (live_ && live_->filtering()) {
      std::cerr << "tey-filter-host: filtering the connections of this network namespace "
                   "through queue "
                << *options_.nfqueue;
      if (queues_ > 1) std::cerr << "-" << *options_.nfqueue + queues_ - 1;
      std::cerr << "\n";
    }
    // The command's edits are in force when it answers; the file's other changes once read.
    // Before the follower stands, an edit reads the policy's folder itself and takes a removed
    // file as an empty one.
    store_ = std::make_shared<EnforcedBlockListStore>(
        *options_.configFile,
        FileBlockListStore(
            *options_.configFile, false,
            [this] {
              const auto* follower = followerSeen_.load();
              return follower != nullptr && follower->readWhole();
            },
            [this]() -> std::optional<PlistDictionary> {
              const auto* follower = followerSeen_.load();
              if (!started_.standIn || (follower && !follower->standingIn())) {
                return std::nullopt;
              }
              return *started_.standIn;
            }),
        [this](std::optional<PlistDictionary> configuration, bool edited) {
          if (edited && live_) return live_->enforceConfiguration(std::move(configuration));
          setConfiguration(std::move(configuration), true);
        },
        [this]() -> std::optional<std::map<std::string, WallTime>> {
          const auto* follower = followerSeen_.load();
          const auto managed = follower != nullptr ? follower->managedInForce() : nullptr;
          if (!managed) return std::nullopt;
          return *managed;
        },
        // The follower is handed the list the edit wrote: the file is read again only for
        // edits from elsewhere.
        [this](const FileStamp& stamp, const PlistDictionary& list) {
          if (const auto* follower = followerSeen_.load()) follower->expect(stamp, list);
        });
    // Changes are read and compared on a thread of their own: a large list never holds up
    // the decisions, which use the old list until the new one is stored.
    follower_ = std::make_unique<ConfigFollower>(
        *options_.configFile,
        [this](std::optional<PlistDictionary> configuration) {
          store_->followed(std::move(configuration));
        },
        [this](const std::string& problem, bool lastGoodKept) {
          // The first read found what the start already said.
          if (std::exchange(startProblem_, std::string()) == problem && !problem.empty()) return;
          sayListProblem(*options_.configFile, problem,
                         lastGoodKept ? "; the last list read whole stays in force until it can "
                                        "be read again"
                                      : "");
        },
        ManagedFollowing{managedFolderBeside(*options_.configFile), sayPolicySkipped, budget,
                         std::move(managed), std::move(started_.withoutPolicy),
                         [this]() -> std::optional<PlistDictionary> {
                           // Asked only while no policy was merged into it: the file's list.
                           if (live_) return *live_->blockClock()->configuration();
                           return memory_->filterConfiguration()->vendorConfiguration;
                         }},
        started_.readWhole ? FollowedFrom::listReadWhole
        : started_.standIn ? FollowedFrom::standIn
                           : FollowedFrom::nothing);
    followerSeen_.store(follower_.get());
    if (!follower_->watching()) {
      std::cerr << "tey-filter-host: cannot watch " << escaped(*options_.configFile)
                << " for changes; its later changes are not followed\n";
    }
    // The companion command's requests, applied to the file just followed. Filtering goes on
    // without them if the socket cannot be had.
    if (options_.controlSocket) {
      std::function<std::map<std::string, WallTime>()> heldUntil;
      if (live_) heldUntil = [clock = live_->blockClock()] { return clock->heldUntil(); };
      // list shows what is enforced, not the file, which may be half-written or broken.
      std::function<EnforcedBlocks()> enforced = [this] {
        EnforcedBlocks blocks;
        if (live_) {
          auto listed = live_->blockClock()->configurationWithList();
          blocks.configuration = std::move(listed.configuration);
          blocks.list = std::move(listed.list);
        } else {
          const auto stored = memory_->filterConfiguration();
          blocks.configuration = std::shared_ptr<const std::optional<PlistDictionary>>(
              stored, &stored->vendorConfiguration);
        }
        const auto* follower = followerSeen_.load();
        if (follower != nullptr) blocks.managed = follower->managedInForce();
        return blocks;
      };
      ControlServer::Options serving{*options_.controlSocket,
                                     std::make_shared<PolkitAuthority>(options_.polkitBus),
                                     store_,
                                     std::make_shared<RealTimeSource>(),
                                     &hostLog(),
                                     std::move(heldUntil)};
      serving.configurationProblem = [this]() -> std::optional<std::string> {
        const auto* follower = followerSeen_.load();
        return follower != nullptr ? follower->problem() : std::nullopt;
      };
      serving.standingIn = [this] {
        const auto* follower = followerSeen_.load();
        return follower != nullptr && follower->standingIn();
      };
      serving.enforced = std::move(enforced);
      if (usage_) {
        serving.usage = [usage = usage_.get()](const ControlRequest& request) {
          return answerUsageRequest(*usage, request, userNameOf);
        };
      }
      auto server = ControlServer::start(std::move(serving));
      if (!server) {
        hostLog().log(LogLevel::error, [&] {
          return server.failure().text() +
                 "; blocks can be changed only by editing the file, as root";
        });
      } else {
        control_ = std::move(server).value();
        // Drops go to the desktop agents listening; a decision in flight keeps the server.
        auto tell = [weak = std::weak_ptr<ControlServer>(control_)](const DropNotice& drop) {
          if (const auto server = weak.lock())
            server->publish(drop.id, drop.pid, drop.until, drop.user);
        };
        judge_ ? judge_->setDropListener(std::move(tell))
               : provider_->setDropListener(std::move(tell));
        hostLog().log(LogLevel::defaultLevel,
                      [&] { return "answering requests on " + *options_.controlSocket; });
      }
    }
    if (options_.metricsDir && live_) {
      metrics_ = std::make_unique<MetricsWriter>(MetricsWriter::Options{
          *options_.metricsDir, std::chrono::seconds(60), [this] { return metricsNow(); },
          [](const std::string& line) { hostLog().log(LogLevel::error, [&] { return line; }); }});
    }
    return std::nullopt;
  }

  // Waits for a stop signal while the queues are served on their own threads; the exit
  // status.
  int serve() {
    for (;;) {
      pollfd signal{signals_, POLLIN, 0};
      if (::poll(&signal, 1, -1) > 0 && (signal.revents & POLLIN)) return 0;
    }
  }

 private:
  // The usage ledger's file in the state folder (made root's alone when missing); in memory
  // alone without one.
  UsageServiceOptions usageOptions() const {
    UsageServiceOptions usage;
    usage.retentionDays = options_.usageDays;
    usage.say = [](const std::string& line) {
      hostLog().log(LogLevel::error, [&] { return line; });
    };
    if (options_.stateDir) {
      ::mkdir(options_.stateDir->c_str(), 0700);
      usage.path = *options_.stateDir + "/usage.sqlite";
    }
    return usage;
  }
  // The metrics file's figures, on its writer's thread.
  FilterMetrics metricsNow() {
    FilterMetrics metrics;
    metrics.enforcing = live_->filtering();
    metrics.path = live_->kernelRecord() ? "kernel" : "queue";
    const WallTime now = RealTimeSource().now();
    const auto* follower = followerSeen_.load();
    const auto managed = follower != nullptr ? follower->managedInForce() : nullptr;
    std::string policy;
    if (managed) {
      for (const auto& [id, end] : *managed) {
        policy += id + "=" + std::to_string(secondsSince1970(end)) + "\n";
        if (end > now) ++metrics.blocks["policy"];
      }
    }
    if (!policy.empty()) metrics.policyHash = contentHash(policy);
    const auto steadyNow = std::chrono::steady_clock::now();
    if (metrics.policyHash != metricsPolicy_ || metricsPolicySince_ == decltype(steadyNow){}) {
      metricsPolicy_ = metrics.policyHash;
      metricsPolicySince_ = steadyNow;
    }
    metrics.policyAgeSeconds =
        std::chrono::duration<double>(steadyNow - metricsPolicySince_).count();
    const auto listed = live_->blockClock()->configurationWithList();
    const PlistDictionary none;
    const PlistDictionary& vendor =
        listed.configuration && *listed.configuration ? **listed.configuration : none;
    const auto inForce = [&](double end) { return wallTimeFromSeconds(end) > now; };
    for (const auto& [id, end] : *listed.list.expiry()) {
      if (!inForce(end)) continue;
      if (!managed || !managed->contains(id)) ++metrics.blocks["everyone"];
      if (lockedUntil(vendor, id, now)) ++metrics.blocks["locked"];
    }
    for (const auto& [uid, own] : listed.list.users()) {
      for (const auto& [id, end] : own) {
        if (!inForce(end)) continue;
        ++metrics.blocks["users"];
        if (lockedUntil(vendor, id, now, uid)) ++metrics.blocks["locked"];
      }
    }
    if (usage_) {
      const auto today = usage_->today(0);
      if (auto rows = usage_->rows({today, today, std::nullopt, std::nullopt});
          std::holds_alternative<std::vector<UsageRow>>(rows)) {
        metrics.today = std::move(std::get<std::vector<UsageRow>>(rows));
      }
    }
    return metrics;
  }

  std::function<std::unique_ptr<FlowUsage>()> usageTallies() {
    if (!usage_) return {};
    return [usage = usage_.get()] { return usage->tallyForThread(); };
  }

  bool stopAsked() const {
    pollfd signal{signals_, POLLIN, 0};
    return ::poll(&signal, 1, 0) > 0 && (signal.revents & POLLIN);
  }

  // The configuration and the policy as they stand, read on a thread of its own: a stop that
  // comes meanwhile is answered at once (a large policy takes a while), and the read is left
  // to end with the process. Nothing when stopped.
  std::optional<std::optional<PlistDictionary>> readUnlessStopped(
      const std::function<std::optional<PlistDictionary>()>& standIn, const PolicyBudget& budget,
      std::shared_ptr<const std::map<std::string, WallTime>>& managed) {
    struct Read {
      std::optional<PlistDictionary> configuration;
      std::string problem;
      std::shared_ptr<const std::map<std::string, WallTime>> managed;
      StartFile started;
      const int done = ::eventfd(0, EFD_CLOEXEC);
      ~Read() {
        if (done >= 0) ::close(done);
      }
    };
    const auto read = std::make_shared<Read>();
    if (read->done < 0) {
      return readConfiguration(*options_.configFile, startProblem_, standIn, budget, managed,
                               started_);
    }
    std::thread reader;
    try {
      reader = std::thread([read, file = *options_.configFile, standIn, budget] {
        read->configuration =
            readConfiguration(file, read->problem, standIn, budget, read->managed, read->started);
        const std::uint64_t one = 1;
        while (::write(read->done, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: read here.
      return readConfiguration(*options_.configFile, startProblem_, standIn, budget, managed,
                               started_);
    }
    pollfd fds[2] = {{signals_, POLLIN, 0}, {read->done, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[1].revents & POLLIN) {
      reader.join();
      startProblem_ = std::move(read->problem);
      managed = std::move(read->managed);
      started_ = std::move(read->started);
      return std::move(read->configuration);
    }
    reader.detach();
    readLeftUnfinished = true;
    return std::nullopt;
  }

  // Replacing the configuration fires the observation; the notification follows.
  void setConfiguration(std::optional<PlistDictionary> configuration, bool notify) {
    if (live_) {
      notify ? live_->changeConfiguration(std::move(configuration))
             : live_->setFilterConfiguration(std::move(configuration));
    } else {
      notify ? memory_->changeConfiguration(std::move(configuration))
             : memory_->setFilterConfiguration(std::move(configuration));
    }
  }

  const HostOptions options_;
  const int signals_;
  int queues_ = 1;
  std::shared_ptr<ConfigurationStore> memory_ = std::make_shared<ConfigurationStore>();
  std::unique_ptr<UsageService> usage_;     // the usage ledger; outlives live_'s queues
  std::unique_ptr<MetricsWriter> metrics_;  // the node exporter's file
  // The metrics' policy: its hash as last written, and since when.
  std::optional<std::string> metricsPolicy_;
  std::chrono::steady_clock::time_point metricsPolicySince_{};
  std::shared_ptr<LiveFilterHost> live_;
  std::shared_ptr<FilterDataProvider> provider_;  // without a queue
  std::shared_ptr<Judge> judge_;                  // with one
  std::shared_ptr<EnforcedBlockListStore> store_;
  std::unique_ptr<ConfigFollower> follower_;
  // The follower once it stands, for the store's questions from other threads.
  std::atomic<const ConfigFollower*> followerSeen_{nullptr};
  std::shared_ptr<ControlServer> control_;
  std::string startProblem_;  // why the file gave no list at the start
  StartFile started_;         // what the start put in force of the file
};

int replayTrace(const HostOptions& options) {
  ReplayOptions replay;
  replay.configFile = options.configFile;
  replay.logLevel = options.logLevel;
  replay.jsonOutput = options.jsonOutput;
  replay.explain = options.explain;
  replay.root = options.root;
  replay.osAtLeast15 = options.osAtLeast15;
  replay.liveProcesses = options.liveProcesses;
  replay.stats = options.stats;
  TraceSession session(replay, std::cout, std::cerr);
  session.start();
  int status = 0;
  if (*options.traceFile == "-") {
    status = session.run(std::cin);
  } else {
    std::ifstream in(*options.traceFile);
    if (!in) {
      std::cerr << "tey-filter-host: cannot open trace " << escaped(*options.traceFile) << "\n";
      status = 1;
    } else {
      status = session.run(in);
    }
  }
  session.stop();
  std::cout.flush();
  return status;
}

}  // namespace
}  // namespace tey

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const auto parsed = tey::parseHostOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::cerr << "tey-filter-host: " << tey::escaped(parsed.failure().what) << "\n"
              << tey::hostUsage();
    return 2;
  }
  const auto& options = *parsed;
  if (options.help) {
    std::cout << tey::hostUsage();
    return 0;
  }
  if (options.version) {
    std::cout << "tey-filter-host " TEY_VERSION "\n";
    return 0;
  }
  if (options.traceFile) return tey::replayTrace(options);

  // Every signal that ends a program by default stops the filter in order, so its rules go
  // with it. They arrive as readable events, blocked before any thread exists.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stopSignals, signal);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "tey-filter-host: cannot receive signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  auto backend = std::make_shared<tey::StderrLogBackend>(options.logLevel);
  tey::filterLog().setBackend(backend);
  tey::hostLog().setBackend(backend);
  int status = 0;
  {
    tey::ConfigFileHost host(options, signals);
    const auto early = host.start();
    status = early ? *early : host.serve();
  }
  if (tey::readLeftUnfinished) {
    // Everything the filter made is undone; a read still under way ends with the process.
    std::cout.flush();
    std::cerr.flush();
    ::_exit(status);
  }
  tey::filterLog().setBackend(nullptr);
  tey::hostLog().setBackend(nullptr);
  ::close(signals);
  return status;
}
