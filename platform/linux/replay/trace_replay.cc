/*
 * Plays a recorded trace into a filter provider, line by line, and writes the answers in the order
 * of the lines. Each line is parsed, checked by replay, which also moves the clock, and handed to
 * the play overload for its event type. The provider holds the same configuration store and clock
 * as the session, and its process table unless live processes are used, so what an event changes
 * there is what the next decision sees. A session must be started before flows are run, because
 * their events use the provider that start creates.
 */
#include "platform/linux/replay/trace_replay.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <istream>
#include <ostream>
#include <unordered_map>

#include "common/escape_text.h"
#include "judge/filter_log.h"
#include "ownership/simulated_process_table.h"
#include "platform/linux/config_file.h"
#include "platform/linux/identity/linux_process_layer.h"
#include "platform/linux/replay/trace_event.h"
#include "platform/linux/verdict_output.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"

namespace tey {

namespace {

// The real clock until the trace first says what time it is. Thread-safe.
class TraceClock final : public TimeSource {
 public:
  // The acquire load pairs with the release store in set: a thread that sees the flag also sees
  // the manual time stored before it.
  WallTime now() const override {
    if (!set_.load(std::memory_order_acquire)) return real_.now();
    return manual_.now();
  }
  // The time goes in before the flag. The other way round, a reader could take the manual clock's
  // time before the trace had given one.
  void set(double seconds) {
    manual_.set(seconds);
    set_.store(true, std::memory_order_release);
  }

 private:
  RealTimeSource real_;
  ManualTimeSource manual_;
  std::atomic<bool> set_{false};
};

}  // namespace

// Being the log backend itself lets it stamp log lines with the number of the trace line in play
// and send them through the same writer as the answers.
class TraceSession::Impl : public LogBackend {
 public:
  Impl(const ReplayOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), err_(err), answers_(out, options.jsonOutput, options.explain) {}

  // Log lines are written into the answer stream, at the place of the event that caused them.
  bool isEnabled(LogLevel level) const override {
    return thresholdAllows(options_.logLevel, level);
  }
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    answers_.log(lineNumber_, level, subsystem, category, message);
  }

  void start() {
    if (options_.configFile) {
      auto read = readConfigFile(*options_.configFile);
      if (!read.problem.empty()) {
        err_ << "tey-filter-host: configuration " << escaped(*options_.configFile) << " "
             << escaped(read.problem) << "; starting without one\n";
      }
      // Put in the store before the provider exists, so the configuration is already there when
      // the filter starts.
      host_->setFilterConfiguration(std::move(read.vendorConfiguration));
    }
    // With live processes the provider never sees table_, which is why replay refuses process
    // events in that mode.
    std::shared_ptr<const ProcessLayer> processes = table_;
    if (options_.liveProcesses) processes = std::make_shared<LinuxProcessLayer>();
    provider_ = FilterDataProvider::create({host_, processes,
                                            std::make_shared<RootedInfoPlistReader>(options_.root),
                                            clock_, nullptr});
    provider_->startFilterWithCompletionHandler([](std::optional<HostError>) {});
  }

  void stop() {
    if (provider_) provider_->stopFilterWithReason(StopReason::none, [] {});
  }

  // A bad line is reported and the replay goes on; it only turns the final status into 1.
  int run(std::istream& in) {
    std::string text;
    bool anyBad = false;
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      // Answers go out whenever the replay would wait for input, and at the end.
      if (in.rdbuf()->in_avail() <= 0) answers_.flush();
      if (!std::getline(in, text)) break;
      ++lineNumber_;
      // Blank lines are skipped after being counted, so reported numbers match the lines of the
      // input.
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = parseTraceLine(text, options_.osAtLeast15);
      std::string problem;
      if (auto* event = std::get_if<TraceEvent>(&parsed)) {
        problem = replay(std::move(*event));
      } else {
        problem = std::get<TraceLineError>(parsed).reason;
      }
      if (!problem.empty()) {
        anyBad = true;
        err_ << "line " << lineNumber_ << ": " << escaped(problem) << "\n";
        err_.flush();
      }
    }
    answers_.flush();
    if (options_.stats) {
      const double total =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      // Filter time is a part of the total: 0.5 s in the filter out of 2 s prints as 25.0%.
      const double filter = std::chrono::duration<double>(inFilter_).count();
      char line[256];
      std::snprintf(
          line, sizeof(line),
          "replayed %zu lines in %.3f s: %.0f events/s; %.1f%% of the time in the filter, "
          "the rest reading JSON and writing answers; %zu flows watched at the end\n",
          lineNumber_, total, static_cast<double>(lineNumber_) / total,
          total > 0 ? 100.0 * filter / total : 0.0, flows_.size());
      err_ << line;
    }
    return anyBad ? 1 : 0;
  }

 private:
  // Runs f, counting its time as the filter's when --stats asks for it.
  template <class F>
  decltype(auto) inFilter(F&& f) {
    if (!options_.stats) return f();
    // The destructor adds the elapsed time after the return value has been made, so one wrapper
    // serves calls that return a value and calls that return nothing.
    struct Timer {
      std::chrono::steady_clock::duration& total;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      ~Timer() { total += std::chrono::steady_clock::now() - start; }
    } timer{inFilter_};
    return f();
  }

  // Plays one event; the reason it cannot be played, or nothing. A refused event changes
  // nothing, the clock included.
  std::string replay(TraceEvent event) {
    const bool processEvent = std::holds_alternative<ProcessStarted>(event.what) ||
                              std::holds_alternative<ProcessExited>(event.what);
    if (processEvent && options_.liveProcesses) {
      return "process events do not go with --live-processes";
    }
    // Refusing unwatched flows here is what lets play look the flow up with at() without it
    // throwing.
    if (const auto* data = std::get_if<FlowData>(&event.what)) {
      if (!flows_.contains(data->id)) {
        return "data for flow " + std::to_string(data->id) + ", which is not watched";
      }
    }
    // Set after the checks and before the event is played, so a decision is made at the event's
    // own time. An event without a time keeps the clock as it was.
    if (event.at) clock_->set(*event.at);
    std::visit([this](auto& what) { play(what); }, event.what);
    return {};
  }

  void play(ProcessStarted& e) { table_->setPath(e.pid, std::move(e.path)); }
  void play(ProcessExited& e) { table_->removePid(e.pid); }
  void play(ConfigurationChanged& e) {
    inFilter([&] { host_->changeConfiguration(std::move(e.vendorConfiguration)); });
  }
  // Erasing an id that is not watched does nothing, so closing such a flow is no error.
  void play(FlowClosed& e) { flows_.erase(e.id); }

  void play(NewFlow& e) {
    Explanation why;
    const auto decision = inFilter(
        [&] { return provider_->handleNewFlow(e.flow, options_.explain ? &why : nullptr); });
    // A flow is kept only while its data is still to be judged. The erase matters when an id is
    // used again: if flow 3 is watched and a second flow 3 gets another verdict, later data must
    // not be judged against the first one. The flow is moved only after the provider has read it.
    if (decision.verdict.kind == NewFlowVerdict::Kind::filterData) {
      flows_[e.id] = std::move(e.flow);
    } else {
      flows_.erase(e.id);
    }
    answers_.newFlow(lineNumber_, e.id, decision, why);
  }

  void play(FlowData& e) {
    // This refers into flows_, so it must not be used after the erase below. Verdicts other than
    // drop leave the flow watched.
    const FilterFlow& flow = flows_.at(e.id);
    Explanation why;
    Explanation* explain = options_.explain ? &why : nullptr;
    const auto decision = inFilter([&] {
      return e.inbound ? provider_->handleInboundDataFromFlow(flow, e.offset, {}, explain)
                       : provider_->handleOutboundDataFromFlow(flow, e.offset, {}, explain);
    });
    answers_.data(lineNumber_, e.id, e.inbound, decision, why);
    if (decision.verdict.kind == DataVerdict::Kind::drop) flows_.erase(e.id);
  }

  const ReplayOptions options_;
  std::ostream& err_;
  AnswerWriter answers_;
  // Still 0 while start runs, so log lines from the first start carry 0; the first line read is 1.
  std::size_t lineNumber_ = 0;
  std::shared_ptr<ConfigurationStore> host_ = std::make_shared<ConfigurationStore>();
  std::shared_ptr<SimulatedProcessTable> table_ = std::make_shared<SimulatedProcessTable>();
  std::shared_ptr<TraceClock> clock_ = std::make_shared<TraceClock>();
  std::shared_ptr<FilterDataProvider> provider_;
  std::unordered_map<std::int64_t, FilterFlow> flows_;  // the watched flows
  std::chrono::steady_clock::duration inFilter_{};
};

TraceSession::TraceSession(const ReplayOptions& options, std::ostream& out, std::ostream& err)
    : impl_(std::make_unique<Impl>(options, out, err)) {}

// The backend is detached here because impl_ is destroyed after this body, and the log's pointer
// does not keep it alive.
TraceSession::~TraceSession() { filterLog().setBackend(nullptr); }

void TraceSession::start() {
  // Set before the start so that its log lines are caught too. The deleter does nothing because
  // impl_ owns the object.
  filterLog().setBackend(std::shared_ptr<LogBackend>(impl_.get(), [](LogBackend*) {}));
  impl_->start();
}

int TraceSession::run(std::istream& in) { return impl_->run(in); }

void TraceSession::stop() { impl_->stop(); }

}  // namespace tey
