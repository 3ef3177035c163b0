// tey-filter-host: plays the operating system for the filter on Linux. With --config it runs
// the filter and follows the configuration file; with --trace it replays recorded flows.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "common/escape_text.h"
#include "common/guarded.h"
#include "companion/managed_policy.h"
#include "host/host_options.h"
#include "platform/linux/config_file.h"
#include "platform/linux/control/control_server.h"
#include "platform/linux/enforced_block_list.h"
#include "platform/linux/identity/linux_app_identity.h"
#include "platform/linux/identity/linux_process_layer.h"
#include "platform/linux/live/live_filter_host.h"
#include "platform/linux/live/queue_channel.h"
#include "platform/linux/managed_folder.h"
#include "platform/linux/replay/trace_replay.h"
#include "platform/linux/stderr_log.h"
#include "platform/linux/verdict_output.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_log.h"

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

void sayNoConfiguration(const std::string& file, const std::string& problem) {
  std::cerr << "tey-filter-host: configuration " << escaped(file) << " " << escaped(problem)
            << "; using no configuration\n";
}

void sayPolicySkipped(const std::filesystem::path& file, const std::string& problem) {
  hostLog().log(LogLevel::error, [&] {
    return "the policy file " + escaped(file.string()) + " " + escaped(problem) +
           "; skipped, the other policy files count";
  });
}

// The file with the administrator's policy beside it (its problems are the follower's to say).
std::optional<PlistDictionary> readConfiguration(const std::string& file) {
  auto read = readConfigFile(file);
  if (!read.problem.empty()) sayNoConfiguration(file, read.problem);
  const auto managed = managedEnds(readManagedFolder(managedFolderBeside(file)).lists);
  if (managed.empty()) return std::move(read.vendorConfiguration);
  return withManagedBlocks(read.vendorConfiguration.value_or(PlistDictionary{}), managed);
}

// Runs the filter on the configuration file and follows its changes until a stop signal;
// with --nfqueue, on the real connections of this network namespace. Everything it made is
// undone in reverse order when it goes out of scope.
class ConfigFileHost {
 public:
  ConfigFileHost(HostOptions options, int signals)
      : options_(std::move(options)), signals_(signals) {}

  ~ConfigFileHost() {
    if (provider_) provider_->setDropListener(nullptr);
    control_.reset();   // no more requests
    follower_.reset();  // no more configuration changes
    if (provider_) provider_->stopFilterWithReason(StopReason::userInitiated, [] {});
    if (live_) live_->shutdown();  // removes the rules before anything else goes
  }

  // False when the filter must not start: its queue belongs to another filter.
  bool start() {
    std::shared_ptr<FilterHost> host = memory_;
    if (options_.nfqueue) {
      queues_ = options_.queueBalance
                    ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                    : 1;
      live_ = std::make_shared<LiveFilterHost>(
          *options_.nfqueue, queues_, options_.explain,
          [this](const LiveDecision& d) { printLiveDecision(options_, d); }, hostLog(),
          LiveQueueOptions{options_.ebpf, options_.dropOnOverload,
                           options_.stateDir ? std::optional<std::string>(*options_.stateDir +
                                                                          "/held-blocks.json")
                                             : std::nullopt});
      // A queue another filter holds is that filter's: start nothing, touch nothing of it.
      // Nor without the right to filter, or a kernel that cannot.
      if (const auto failure = live_->claimQueue(); failure && queueRefused(failure->error)) {
        hostLog().log(LogLevel::error, [&] { return failure->text() + "; not starting"; });
        live_.reset();
        return false;
      }
      host = live_;
    }
    setConfiguration(readConfiguration(*options_.configFile), false);
    ProviderServices services{host, std::make_shared<LinuxProcessLayer>(),
                              std::make_shared<RootedInfoPlistReader>(options_.root),
                              live_ ? live_->clock() : std::make_shared<const RealTimeSource>(),
                              nullptr};
    // Real Linux processes are known by their application IDs; a replayed trace keeps the
    // bundle chain it was recorded with.
    if (live_) {
      // The identity cache keeps a descriptor per process it knows; allow what the system allows.
      rlimit files{};
      if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      auto identityOptions = LinuxIdentityOptions::fromEnvironment();
      identityOptions.bundleRoot = options_.root;
      services.identities = std::make_shared<LinuxAppIdentifier>(std::move(identityOptions));
    }
    provider_ = FilterDataProvider::create(std::move(services));
    if (live_) live_->attach(provider_);
    // With a queue, applying the filter settings is installing the rules: a failure is the
    // filter's settings error, logged, and the program goes on without filtering (fail-open).
    provider_->startFilterWithCompletionHandler([](std::optional<HostError>) {});
    if (live_ && live_->filtering()) {
      std::cerr << "tey-filter-host: filtering the connections of this network namespace "
                   "through queue "
                << *options_.nfqueue;
      if (queues_ > 1) std::cerr << "-" << *options_.nfqueue + queues_ - 1;
      std::cerr << "\n";
    }
    // The command's edits are in force when it answers; the file's other changes once read.
    store_ = std::make_shared<EnforcedBlockListStore>(
        *options_.configFile, [this](std::optional<PlistDictionary> configuration, bool edited) {
          if (edited && live_) return live_->enforceConfiguration(std::move(configuration));
          setConfiguration(std::move(configuration), true);
        });
    // Changes are read and compared on a thread of their own: a large list never holds up
    // the decisions, which use the old list until the new one is stored.
    follower_ = std::make_unique<ConfigFollower>(
        *options_.configFile,
        [this](std::optional<PlistDictionary> configuration) {
          store_->followed(std::move(configuration));
        },
        [this](const std::string& problem) { sayNoConfiguration(*options_.configFile, problem); },
        ManagedFollowing{managedFolderBeside(*options_.configFile), sayPolicySkipped});
    if (!follower_->watching()) {
      std::cerr << "tey-filter-host: cannot watch " << escaped(*options_.configFile)
                << " for changes; its later changes are not followed\n";
    }
    // The companion command's requests, applied to the file just followed. Filtering goes on
    // without them if the socket cannot be had.
    if (options_.controlSocket) {
      std::function<std::map<std::string, WallTime>()> heldUntil;
      if (live_) heldUntil = [clock = live_->blockClock()] { return clock->heldUntil(); };
      auto server = ControlServer::start(
          {*options_.controlSocket, std::make_shared<PolkitAuthority>(options_.polkitBus), store_,
           std::make_shared<RealTimeSource>(), &hostLog(), std::move(heldUntil)});
      if (auto* failure = std::get_if<Failure>(&server)) {
        hostLog().log(LogLevel::error, [&] {
          return failure->text() + "; blocks can be changed only by editing the file, as root";
        });
      } else {
        control_ = std::move(std::get<std::unique_ptr<ControlServer>>(server));
        // Drops go to the desktop agents listening; a decision in flight keeps the server.
        provider_->setDropListener([weak = std::weak_ptr<ControlServer>(control_)](
                                       const FilterDataProvider::DropNotice& drop) {
          if (const auto server = weak.lock())
            server->publish(drop.id, drop.pid, drop.until, drop.user);
        });
        hostLog().log(LogLevel::defaultLevel,
                      [&] { return "answering requests on " + *options_.controlSocket; });
      }
    }
    return true;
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
  std::shared_ptr<LiveFilterHost> live_;
  std::shared_ptr<FilterDataProvider> provider_;
  std::shared_ptr<EnforcedBlockListStore> store_;
  std::unique_ptr<ConfigFollower> follower_;
  std::shared_ptr<ControlServer> control_;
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
  if (const auto* error = std::get_if<tey::UsageError>(&parsed)) {
    std::cerr << "tey-filter-host: " << tey::escaped(error->message) << "\n" << tey::hostUsage();
    return 2;
  }
  const auto& options = std::get<tey::HostOptions>(parsed);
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
    status = host.start() ? host.serve() : 1;
  }
  tey::filterLog().setBackend(nullptr);
  tey::hostLog().setBackend(nullptr);
  ::close(signals);
  return status;
}
