// tey-filter-host: plays the operating system for the filter on Linux. With --config it runs
// the filter and follows the configuration file; with --trace it replays recorded flows.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>

#include "host/host_options.h"
#include "host/trace_replay.h"
#include "host/verdict_output.h"
#include "platform/config_file.h"
#include "platform/linux_process_layer.h"
#include "platform/live_firewall.h"
#include "platform/nfqueue_flow_source.h"
#include "platform/stderr_log.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_log.h"
#include "provider/simulated_filter_host.h"

namespace tey {
namespace {

// The host's own log lines: same subsystem as the filter, category "host".
LogChannel& hostLog() {
  static LogChannel channel("com.pelmo.tey.filter", "host");
  return channel;
}

void printLiveDecision(const HostOptions& options, const LiveDecision& d) {
  const char* event = d.newFlow ? "new-flow" : "data";
  const char* direction = d.inbound ? "inbound" : "outbound";
  if (options.jsonOutput) {
    nlohmann::ordered_json line;
    line["event"] = event;
    line["flow"] = d.flow;
    line["direction"] = direction;
    line["verdict"] = d.verdict;
    line["why"] = explanationJson(d.decidedBy, d.why);
    std::cout << line.dump() << std::endl;
  } else {
    char head[64];
    std::snprintf(head, sizeof(head), "%-9s %-9s %-12s", event, direction, d.verdict.c_str());
    std::cout << head << d.flow << "  " << explanationText(d.decidedBy, d.why) << std::endl;
  }
}

// Runs the filter on the configuration file and follows its changes until SIGINT or SIGTERM;
// with --nfqueue, on the real connections of this network namespace.
class ConfigFileHost final : public ExtensionProcessHost {
 public:
  ConfigFileHost(HostOptions options, int signals)
      : options_(std::move(options)), signals_(signals), watcher_(*options_.configFile) {}

  void startSystemExtensionMode() override {
    if (!watcher_.ok()) {
      std::cerr << "tey-filter-host: cannot watch " << *options_.configFile
                << " for changes; its later changes are not followed\n";
    }
    host_->setFilterConfiguration(readConfiguration());
    provider_ = FilterDataProvider::create({host_, std::make_shared<LinuxProcessLayer>(),
                                            std::make_shared<RootedInfoPlistReader>(options_.root),
                                            std::make_shared<RealTimeSource>()});
    if (options_.nfqueue) {
      live_ = std::make_unique<NfqueueFlowSource>(
          *options_.nfqueue, provider_, options_.explain,
          [this](const LiveDecision& d) { printLiveDecision(options_, d); }, hostLog());
    }
    // With a queue, applying the filter settings is installing the rules: a failure is the
    // filter's settings error, logged, and the program goes on without filtering (fail-open).
    provider_->startFilterWithCompletionHandler([](std::optional<HostError>) {});
  }

  [[noreturn]] void dispatchMain() override {
    pollfd fds[3] = {
        {signals_, POLLIN, 0}, {watcher_.fd(), POLLIN, 0}, {live_ ? live_->fd() : -1, POLLIN, 0}};
    auto lastTick = std::chrono::steady_clock::now();
    for (;;) {
      const int ready = ::poll(fds, 3, live_ ? 1000 : -1);
      if (ready < 0) continue;
      if (fds[0].revents & POLLIN) break;
      if ((fds[1].revents & POLLIN) && watcher_.fileChanged()) {
        // Replacing the configuration fires the observation; the notification follows.
        host_->changeConfiguration(readConfiguration());
      }
      if (live_) {
        if (fds[2].revents & POLLIN) live_->handleReadable();
        if (std::chrono::steady_clock::now() - lastTick >= std::chrono::seconds(1)) {
          live_->tick();
          lastTick = std::chrono::steady_clock::now();
        }
      }
    }
    if (firewall_) firewall_->remove();
    provider_->stopFilterWithReason(StopReason::userInitiated, [] {});
    live_.reset();
    provider_.reset();
    std::exit(0);
  }

 private:
  std::optional<PlistDictionary> readConfiguration() {
    auto read = readConfigFile(*options_.configFile);
    if (!read.problem.empty()) {
      std::cerr << "tey-filter-host: configuration " << *options_.configFile << " " << read.problem
                << "; using no configuration\n";
    }
    return std::move(read.vendorConfiguration);
  }

  // The rule that sends all traffic to the filter, as this machine installs it.
  std::optional<HostError> installRules() {
    if (!live_) return std::nullopt;
    const int queue = *options_.nfqueue;
    std::string problem;
    auto firewall = std::make_unique<LiveFirewall>(queue);
    if (!live_->open(problem) || !firewall->install(problem)) {
      live_.reset();
      return HostError{"cannot filter through netfilter queue " + std::to_string(queue) + ": " +
                       problem};
    }
    firewall_ = std::move(firewall);
    std::cerr << "tey-filter-host: filtering the connections of this network namespace through "
                 "queue "
              << queue << "\n";
    return std::nullopt;
  }

  class Host final : public SimulatedFilterHost {
   public:
    explicit Host(ConfigFileHost& owner) : owner_(owner) {}
    void applySettings(const FilterSettings&,
                       std::function<void(std::optional<HostError>)> completion) override {
      completion(owner_.installRules());
    }

   private:
    ConfigFileHost& owner_;
  };

  const HostOptions options_;
  const int signals_;
  ConfigFileWatcher watcher_;
  std::unique_ptr<NfqueueFlowSource> live_;
  std::unique_ptr<LiveFirewall> firewall_;
  std::shared_ptr<Host> host_ = std::make_shared<Host>(*this);
  std::shared_ptr<FilterDataProvider> provider_;
};

class TraceHost final : public ExtensionProcessHost {
 public:
  explicit TraceHost(const HostOptions& options)
      : options_(options), session_(options, std::cout, std::cerr) {}

  void startSystemExtensionMode() override { session_.start(); }

  [[noreturn]] void dispatchMain() override {
    int status = 0;
    if (*options_.traceFile == "-") {
      status = session_.run(std::cin);
    } else {
      std::ifstream in(*options_.traceFile);
      if (!in) {
        std::cerr << "tey-filter-host: cannot open trace " << *options_.traceFile << "\n";
        std::exit(1);
      }
      status = session_.run(in);
    }
    session_.stop();
    std::cout.flush();
    std::exit(status);
  }

 private:
  const HostOptions options_;
  TraceSession session_;
};

}  // namespace
}  // namespace tey

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const auto parsed = tey::parseHostOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto* error = std::get_if<tey::UsageError>(&parsed)) {
    std::cerr << "tey-filter-host: " << error->message << "\n" << tey::hostUsage();
    return 2;
  }
  const auto& options = std::get<tey::HostOptions>(parsed);

  if (options.traceFile) {
    tey::TraceHost host(options);
    tey::runExtensionProcess(host);
  }

  // Signals arrive as readable events, before any thread exists to receive them otherwise.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "tey-filter-host: cannot receive signals\n";
    return 1;
  }
  auto backend = std::make_shared<tey::StderrLogBackend>(options.logLevel);
  tey::filterLog().setBackend(backend);
  tey::hostLog().setBackend(backend);
  tey::ConfigFileHost host(options, signals);
  tey::runExtensionProcess(host);
}
