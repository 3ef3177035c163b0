/*
 * Replays a JSON Lines trace through a FilterDataProvider that runs on a simulated host and clock,
 * and writes an answer for each new-flow or data event. run() reads a line; handle() checks it,
 * moves the clock, then changes the simulated system or asks the provider for a verdict. Flows
 * with a filter-data verdict stay in flows_, and only those accept data events later. Bad input
 * travels as an InputError back to run(), which reports it and goes on. start() must come before
 * run(), because it creates the provider that flow events call.
 */
#include "host/trace_replay.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <unordered_map>

#include "common/guarded.h"
#include "host/verdict_output.h"
#include "ownership/simulated_process_table.h"
#include "platform/config_file.h"
#include "platform/linux_process_layer.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_log.h"
#include "provider/simulated_filter_host.h"

namespace tey {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Thrown by handle() and its helpers and caught in run(), which prints the reason after the line
// number and continues with the next line.
struct InputError {
  std::string reason;
};

// Gathers six bits per character and writes three bytes for every four characters. "AAEC" has the
// digits 0, 0, 4, 2, so bits is 258 and the bytes are 0, 1, 2. Empty text gives an empty vector; a
// character outside the alphabet, even a space, gives nullopt.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int d = digit(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover character carries six bits, too few for a byte. Two carry 12 bits, of which the
  // low 4 are dropped; three carry 18, of which the low 2 are dropped. "AQ==" leaves 0 and 16, and
  // 16 >> 4 is the single byte 1.
  if (count == 1) return std::nullopt;
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

// Two digits make a byte, high half first, in either case: "0aFF" gives 10 and 255. Empty text
// gives an empty vector, not nullopt.
std::optional<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length also keeps text[i + 1] within the text in the loop below.
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// The real clock until the trace first says what time it is. Thread-safe.
class TraceClock final : public TimeSource {
 public:
  WallTime now() const override {
    // The acquire pairs with the release in set(): a thread that sees the flag also sees the time
    // stored before it, so now() does not return an unset manual time.
    if (!set_.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
    return manual_.now();
  }
  void set(double seconds) {
    manual_.set(seconds);
    set_.store(true, std::memory_order_release);
  }

 private:
  ManualTimeSource manual_;
  std::atomic<bool> set_{false};
};

}  // namespace

// Converts recursively, depth first. The first value that cannot be converted ends the whole
// conversion: problem says why and each level above returns nullopt, so no partial result comes
// back. On success problem is left untouched.
std::optional<PlistValue> plistFromJson(const json& value, std::string& problem) {
  switch (value.type()) {
    case json::value_t::object: {
      // JSON has no date or data type, so an object whose sole key is $date or $data stands for
      // one. With a second key beside it, the object is an ordinary dictionary and the $ key an
      // ordinary entry.
      if (value.size() == 1 && value.contains("$date")) {
        const auto& seconds = value["$date"];
        if (!seconds.is_number()) {
          problem = "$date takes seconds since 1970";
          return std::nullopt;
        }
        return PlistValue(PlistDate{seconds.get<double>()});
      }
      if (value.size() == 1 && value.contains("$data")) {
        const auto& text = value["$data"];
        auto bytes = text.is_string() ? decodeBase64(text.get<std::string>()) : std::nullopt;
        if (!bytes) {
          problem = "$data takes base64 text";
          return std::nullopt;
        }
        return PlistValue(PlistData{std::move(*bytes)});
      }
      PlistDictionary dictionary;
      for (const auto& [key, item] : value.items()) {
        auto converted = plistFromJson(item, problem);
        if (!converted) return std::nullopt;
        dictionary.entries.emplace_back(key, std::move(*converted));
      }
      return PlistValue(std::move(dictionary));
    }
    case json::value_t::array: {
      PlistArray array;
      for (const auto& item : value) {
        auto converted = plistFromJson(item, problem);
        if (!converted) return std::nullopt;
        array.push_back(std::move(*converted));
      }
      return PlistValue(std::move(array));
    }
    case json::value_t::string:
      return PlistValue(value.get<std::string>());
    case json::value_t::boolean:
      return PlistValue(value.get<bool>());
    case json::value_t::number_integer:
      return PlistValue(value.get<std::int64_t>());
    // The parser stores integers without a minus sign as unsigned, so a plain 5 arrives here and
    // -5 in the case above. 9223372036854775807 still fits the signed form; one more is refused
    // rather than wrapped to a negative number.
    case json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        problem = "integer above 2^63-1";
        return std::nullopt;
      }
      return PlistValue(static_cast<std::int64_t>(value.get<std::uint64_t>()));
    // A number written with a fraction or exponent stays real, even when its value is whole: 1.0
    // does not become the integer 1.
    case json::value_t::number_float:
      return PlistValue(value.get<double>());
    default:
      problem = "null has no property-list form";
      return std::nullopt;
  }
}

// Is both the replayer and the log backend, so log lines and verdicts share one stream and one
// line counter.
class TraceSession::Impl : public LogBackend {
 public:
  Impl(const HostOptions& options, std::ostream& out, std::ostream& err)
      : options_(options), out_(out), err_(err) {}

  // Log lines are written into the answer stream, at the place of the event that caused them.
  bool isEnabled(LogLevel level) const override {
    return thresholdAllows(options_.logLevel, level);
  }
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    // Only two names are written: every level other than error appears as "default".
    const char* levelName = level == LogLevel::error ? "error" : "default";
    if (options_.jsonOutput) {
      ordered_json line;
      line["line"] = lineNumber_;
      line["log"] = levelName;
      line["subsystem"] = subsystem;
      line["category"] = category;
      line["message"] = message;
      emit(line.dump());
    } else {
      char head[64];
      std::snprintf(head, sizeof(head), "line %-6zu log %-8s", lineNumber_, levelName);
      emit(std::string(head) + std::string(subsystem) + " [" + std::string(category) + "] " +
           std::string(message));
    }
  }

  // The configuration goes to the host before the provider is created and started, so the provider
  // starts with it in place. A problem with the file is reported but does not stop the replay.
  void start() {
    if (options_.configFile) {
      auto read = readConfigFile(*options_.configFile);
      if (!read.problem.empty()) {
        err_ << "tey-filter-host: configuration " << *options_.configFile << " " << read.problem
             << "; starting without one\n";
      }
      host_->setFilterConfiguration(std::move(read.vendorConfiguration));
    }
    // With live processes the provider never sees table_, so handle() refuses process and exit
    // events then, as they would have no effect.
    std::shared_ptr<const ProcessLayer> processes = table_;
    if (options_.liveProcesses) processes = std::make_shared<LinuxProcessLayer>();
    provider_ = FilterDataProvider::create(
        {host_, processes, std::make_shared<RootedInfoPlistReader>(options_.root), clock_});
    provider_->startFilterWithCompletionHandler([](std::optional<HostError>) {});
  }

  void stop() {
    // provider_ is empty until start() has run, so stopping a session that never started does
    // nothing.
    if (provider_) provider_->stopFilterWithReason(StopReason::none, [] {});
  }

  int run(std::istream& in) {
    std::string text;
    bool anyBad = false;
    const auto began = std::chrono::steady_clock::now();
    while (std::getline(in, text)) {
      // Blank lines are counted before they are skipped, so the numbers in answers and errors
      // match the trace's own. The \r in the set makes an empty line with a CRLF ending count as
      // blank.
      ++lineNumber_;
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      try {
        handle(text);
      } catch (const InputError& error) {
        // One bad line makes the final result 1 but does not end the replay; the lines after it
        // are still answered.
        anyBad = true;
        err_ << "line " << lineNumber_ << ": " << error.reason << "\n";
        err_.flush();
      }
    }
    // The figures go to err_, which keeps the answer stream free of them. The line count includes
    // blank and bad lines, and the time excludes start().
    if (options_.stats) {
      const double total =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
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

  // Runs f, counting its time as the filter's when --stats asks for it.
  template <class F>
  decltype(auto) inFilter(F&& f) {
    if (!options_.stats) return f();
    // The destructor adds the elapsed time after f's result has been made, and also when f throws,
    // so f's value can be returned directly. Log lines written on this thread during f count as
    // filter time.
    struct Timer {
      std::chrono::steady_clock::duration& total;
      std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
      ~Timer() { total += std::chrono::steady_clock::now() - start; }
    } timer{inFilter_};
    return f();
  }

 private:
  void emit(const std::string& line) {
    out_ << line << '\n';
    // Flushed line by line, so a program reading through a pipe gets each answer without waiting
    // for a buffer to fill.
    out_.flush();
  }

  static const json& field(const json& event, const char* name) {
    const auto found = event.find(name);
    if (found == event.end()) throw InputError{std::string("missing field \"") + name + "\""};
    return *found;
  }
  static std::int64_t integerField(const json& value, const char* name) {
    if (!value.is_number_integer())
      throw InputError{std::string("\"") + name + "\" must be an integer"};
    return value.get<std::int64_t>();
  }
  // Checks the range before narrowing: 2147483648 is refused instead of turning into a negative
  // pid. Negative values within 32 bits are accepted.
  static std::int32_t pidField(const json& value, const char* name) {
    const auto pid = integerField(value, name);
    if (pid < INT32_MIN || pid > INT32_MAX)
      throw InputError{std::string("\"") + name + "\" is out of range"};
    return static_cast<std::int32_t>(pid);
  }
  static std::string textField(const json& value, const char* name) {
    if (!value.is_string()) throw InputError{std::string("\"") + name + "\" must be text"};
    return value.get<std::string>();
  }

  // Each branch follows one order: read and check all fields, set the clock, then act. Keep it
  // when adding an event, since the filter must see the event's own time and a rejected line must
  // leave no trace. "at" is optional; without it the clock stays as it was.
  void handle(const std::string& text) {
    json event;
    try {
      event = json::parse(text);
    } catch (const json::parse_error&) {
      // run() catches InputError alone, so the parser's exception is turned into one here.
      throw InputError{"not a JSON object"};
    }
    if (!event.is_object()) throw InputError{"not a JSON object"};
    static const char* const kEvents[] = {"process", "exit", "config", "flow", "data", "close"};
    const char* kind = nullptr;
    // The event's kind is the one key it has from this list: {"flow": 1, "data": 1} is refused as
    // ambiguous. Presence counts, not value, so {"config": null} is a config event.
    for (const char* name : kEvents) {
      if (!event.contains(name)) continue;
      if (kind) throw InputError{std::string("both \"") + kind + "\" and \"" + name + "\""};
      kind = name;
    }
    if (!kind) throw InputError{"unknown event"};
    // Validate the whole event before the clock moves, so a bad line changes nothing.
    std::optional<double> at;
    if (const auto found = event.find("at"); found != event.end()) {
      if (!found->is_number()) throw InputError{"\"at\" must be seconds since 1970"};
      at = found->get<double>();
    }
    const std::string_view name = kind;
    if (name == "flow") {
      const auto id = integerField(event["flow"], "flow");
      auto flow = parseFlow(event);
      if (at) clock_->set(*at);
      newFlow(id, std::move(flow));
    } else if (name == "data") {
      const auto id = integerField(event["data"], "data");
      const auto direction = textField(field(event, "direction"), "direction");
      if (direction != "inbound" && direction != "outbound") {
        throw InputError{"\"direction\" must be inbound or outbound"};
      }
      const std::uint64_t offset =
          event.contains("offset") ? nonNegative(event["offset"], "offset") : 0;
      // "bytes" is checked but not used: the provider is given the offset and empty data.
      if (event.contains("bytes")) nonNegative(event["bytes"], "bytes");
      const auto tracked = flows_.find(id);
      // A flow is missing here if it was never announced, was allowed or dropped at once, was
      // dropped on earlier data, or was closed.
      if (tracked == flows_.end())
        throw InputError{"data for flow " + std::to_string(id) + ", which is not watched"};
      if (at) clock_->set(*at);
      data(id, tracked->second, direction == "inbound", offset);
    } else if (name == "close") {
      const auto id = integerField(event["close"], "close");
      if (at) clock_->set(*at);
      // Closing a flow that is not watched is no error, so a trace may close flows that were
      // allowed or dropped before.
      flows_.erase(id);
    } else if (name == "process") {
      if (options_.liveProcesses)
        throw InputError{"process events do not go with --live-processes"};
      const auto& process = event["process"];
      if (!process.is_object()) throw InputError{"\"process\" must be an object"};
      const auto pid = pidField(field(process, "pid"), "pid");
      auto path = textField(field(process, "path"), "path");
      if (at) clock_->set(*at);
      table_->setPath(pid, std::move(path));
    } else if (name == "exit") {
      if (options_.liveProcesses)
        throw InputError{"process events do not go with --live-processes"};
      const auto pid = pidField(event["exit"], "exit");
      if (at) clock_->set(*at);
      table_->removePid(pid);
    } else {
      const auto& config = event["config"];
      // Stays empty for "config": null, which hands the host no configuration at all, unlike {},
      // which hands it an empty dictionary.
      std::optional<PlistDictionary> vendor;
      if (!config.is_null()) {
        if (!config.is_object()) throw InputError{"\"config\" must be an object or null"};
        std::string problem;
        auto value = plistFromJson(config, problem);
        if (!value) throw InputError{"\"config\": " + problem};
        auto* dictionary = std::get_if<PlistDictionary>(&value->value);
        // An object can still convert to something else: {"$date": 5} becomes a date, which is no
        // configuration.
        if (!dictionary) throw InputError{"\"config\" must be a dictionary"};
        vendor = std::move(*dictionary);
      }
      if (at) clock_->set(*at);
      inFilter([&] { host_->changeConfiguration(std::move(vendor)); });
    }
  }

  static std::uint64_t nonNegative(const json& value, const char* name) {
    const auto n = integerField(value, name);
    if (n < 0) throw InputError{std::string("\"") + name + "\" must not be negative"};
    return static_cast<std::uint64_t>(n);
  }

  // Builds the flow from the event without touching the session, so it can throw at any field.
  // "host" is a shorthand that is read first; an explicit remoteFlowEndpoint or remoteEndpoint
  // later replaces what it set.
  FilterFlow parseFlow(const json& event) {
    FilterFlow flow;
    flow.endpoints.osAtLeast15 = options_.osAtLeast15;
    if (const auto found = event.find("socket"); found != event.end()) {
      if (!found->is_boolean()) throw InputError{"\"socket\" must be true or false"};
      flow.isSocketFlow = found->get<bool>();
    }
    // The source is named by a token or a pid, never both, and one of the two is required. A null
    // token leaves the field as FilterFlow makes it, which lets a trace show a flow without one.
    // Only the hex form is checked, not the length.
    if (const auto found = event.find("token"); found != event.end()) {
      if (event.contains("pid")) throw InputError{"both \"pid\" and \"token\""};
      if (!found->is_null()) {
        auto bytes = decodeHex(textField(*found, "token"));
        if (!bytes) throw InputError{"\"token\" must be hex bytes"};
        flow.sourceAppAuditToken = std::move(*bytes);
      }
    } else {
      flow.sourceAppAuditToken = auditTokenBytesForPid(pidField(field(event, "pid"), "pid"));
    }
    if (const auto found = event.find("host"); found != event.end()) {
      auto host = textField(*found, "host");
      // The shorthand fills the endpoint form that goes with the chosen system version. It names
      // no port, so the newer form gets 0.
      if (options_.osAtLeast15) {
        flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{std::move(host), 0};
      } else {
        flow.endpoints.remoteEndpoint = FlowEndpoints::HostEndpoint{std::move(host)};
      }
    }
    if (const auto found = event.find("remoteFlowEndpoint"); found != event.end()) {
      if (!found->is_object()) throw InputError{"\"remoteFlowEndpoint\" must be an object"};
      if (found->value("kind", "") == "other") {
        flow.endpoints.remoteFlowEndpoint = FlowEndpoints::OtherKind{};
      } else {
        const auto port = found->contains("port") ? integerField((*found)["port"], "port") : 0;
        if (port < 0 || port > 65535) throw InputError{"\"port\" must be 0 to 65535"};
        flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{
            textField(field(*found, "host"), "host"), static_cast<std::uint16_t>(port)};
      }
    }
    if (const auto found = event.find("remoteEndpoint"); found != event.end()) {
      if (!found->is_object()) throw InputError{"\"remoteEndpoint\" must be an object"};
      if (found->value("kind", "") == "other") {
        flow.endpoints.remoteEndpoint = FlowEndpoints::OtherKind{};
      } else {
        flow.endpoints.remoteEndpoint =
            FlowEndpoints::HostEndpoint{textField(field(*found, "hostname"), "hostname")};
      }
    }
    if (const auto found = event.find("remoteHostname"); found != event.end()) {
      flow.endpoints.remoteHostname = textField(*found, "remoteHostname");
    }
    return flow;
  }

  // Asks for the verdict first and stores the flow afterwards, since the provider needs it before
  // it is moved into flows_.
  void newFlow(std::int64_t id, FilterFlow flow) {
    Explanation why;
    const auto decision =
        inFilter([&] { return provider_->handleNewFlow(flow, options_.explain ? &why : nullptr); });
    const auto& verdict = decision.verdict;
    const char* name = verdict.kind == NewFlowVerdict::Kind::allow  ? "allow"
                       : verdict.kind == NewFlowVerdict::Kind::drop ? "drop"
                                                                    : "filter-data";
    // An id may be used again. A new filter-data flow replaces the old one, and any other verdict
    // removes it, so later data cannot reach the earlier flow.
    if (verdict.kind == NewFlowVerdict::Kind::filterData) {
      flows_[id] = std::move(flow);
    } else {
      flows_.erase(id);
    }
    if (options_.jsonOutput) {
      ordered_json line;
      line["line"] = lineNumber_;
      line["flow"] = id;
      line["event"] = "new-flow";
      line["verdict"] = name;
      if (verdict.kind == NewFlowVerdict::Kind::filterData) {
        line["filterInbound"] = verdict.filterInbound;
        line["peekInboundBytes"] = verdict.peekInboundBytes;
        line["filterOutbound"] = verdict.filterOutbound;
        line["peekOutboundBytes"] = verdict.peekOutboundBytes;
      }
      if (options_.explain) line["why"] = explanationJson(decision.decidedBy, why);
      emit(line.dump());
    } else {
      std::string detail;
      if (verdict.kind == NewFlowVerdict::Kind::filterData) {
        detail = "peek in " + std::to_string(verdict.peekInboundBytes) + " out " +
                 std::to_string(verdict.peekOutboundBytes);
      }
      emitText(id, "new-flow", name, detail, decision.decidedBy, why);
    }
  }

  void data(std::int64_t id, const FilterFlow& flow, bool inbound, std::uint64_t offset) {
    Explanation why;
    Explanation* explain = options_.explain ? &why : nullptr;
    const auto decision = inFilter([&] {
      return inbound ? provider_->handleInboundDataFromFlow(flow, offset, {}, explain)
                     : provider_->handleOutboundDataFromFlow(flow, offset, {}, explain);
    });
    const bool drop = decision.verdict.kind == DataVerdict::Kind::drop;
    const char* direction = inbound ? "inbound" : "outbound";
    if (options_.jsonOutput) {
      ordered_json line;
      line["line"] = lineNumber_;
      line["flow"] = id;
      line["event"] = "data";
      line["direction"] = direction;
      line["verdict"] = drop ? "drop" : "pass-peek";
      if (!drop) {
        line["passBytes"] = decision.verdict.passBytes;
        line["peekBytes"] = decision.verdict.peekBytes;
      }
      if (options_.explain) line["why"] = explanationJson(decision.decidedBy, why);
      emit(line.dump());
    } else {
      std::string detail = direction;
      if (!drop) {
        detail += " pass " + std::to_string(decision.verdict.passBytes) + " peek " +
                  std::to_string(decision.verdict.peekBytes);
      }
      emitText(id, "data", drop ? "drop" : "pass-peek", detail, decision.decidedBy, why);
    }
    // Must stay last: flow refers to the element in flows_ that this erases. Data sent for the id
    // afterwards is an input error until a new flow takes it.
    if (drop) flows_.erase(id);
  }

  // Pads the columns so that answers line up. The longest verdict, "filter-data", has 11
  // characters in a column of 12, which leaves one space before the detail. Longer numbers widen
  // their column rather than being cut.
  void emitText(std::int64_t id, const char* event, const char* verdict, const std::string& detail,
                DecidedBy step, const Explanation& why) {
    char head[96];
    std::snprintf(head, sizeof(head), "line %-6zu flow %-6lld %-9s %-12s", lineNumber_,
                  static_cast<long long>(id), event, verdict);
    std::string line = head + detail;
    if (options_.explain) line += (detail.empty() ? "" : "  ") + explanationText(step, why);
    emit(line);
  }

  // The options are copied, but the two streams are references and must outlive the session.
  const HostOptions options_;
  std::ostream& out_;
  std::ostream& err_;
  std::size_t lineNumber_ = 0;
  std::shared_ptr<SimulatedFilterHost> host_ = std::make_shared<SimulatedFilterHost>();
  // Shared with the provider, so a process or exit event changes what the running filter finds at
  // its next lookup.
  std::shared_ptr<SimulatedProcessTable> table_ = std::make_shared<SimulatedProcessTable>();
  std::shared_ptr<TraceClock> clock_ = std::make_shared<TraceClock>();
  std::shared_ptr<FilterDataProvider> provider_;
  std::unordered_map<std::int64_t, FilterFlow> flows_;  // the watched flows
  std::chrono::steady_clock::duration inFilter_{};
};

TraceSession::TraceSession(const HostOptions& options, std::ostream& out, std::ostream& err)
    : impl_(std::make_unique<Impl>(options, out, err)) {}

// The log's pointer does not own Impl, so it is taken back here, before impl_ is destroyed;
// otherwise the log would be left with a dangling backend.
TraceSession::~TraceSession() { filterLog().setBackend(nullptr); }

void TraceSession::start() {
  filterLog().setBackend(std::shared_ptr<LogBackend>(impl_.get(), [](LogBackend*) {}));
  impl_->start();
}

int TraceSession::run(std::istream& in) { return impl_->run(in); }

void TraceSession::stop() { impl_->stop(); }

}  // namespace tey
