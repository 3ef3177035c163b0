// The filter's metrics file for the node exporter's textfile collector: written whole to a
// file of its own beside it and renamed over it (the collector never reads half a file), every
// minute while the folder exists, and once more at the stop, saying the filter is down.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/failure.h"
#include "usage/metrics_text.h"

namespace tey {

// The node exporter's folder, as Debian's prometheus-node-exporter reads it.
inline constexpr const char* kNodeExporterFolder = "/var/lib/prometheus/node-exporter";
inline constexpr const char* kMetricsFileName = "tey_filter.prom";

// Writes text as folder/name, atomically; nothing when the folder does not exist.
std::optional<Failure> writeMetricsFile(const std::string& folder, const std::string& text);

// Thread-safe.
class MetricsWriter {
 public:
  struct Options {
    std::string folder = kNodeExporterFolder;
    std::chrono::milliseconds every{60'000};
    std::function<FilterMetrics()> snapshot;
    std::function<void(const std::string&)> say;  // a failure to write, once while it lasts
  };
  explicit MetricsWriter(Options options);
  // Writes the stop's file (tey_filter_up 0).
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

 private:
  void write(const FilterMetrics& metrics);

  const Options options_;
  std::string lastSaid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tey
