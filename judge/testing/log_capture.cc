/*
 * Puts an in-memory backend behind the filter log so that tests can read back what was written.
 * Construction installs it and destruction sets the log's backend to null, not to an earlier one,
 * so captures do not nest. Writes append under a lock, and readers get a copy taken under that
 * lock.
 */
#include "judge/testing/log_capture.h"

namespace tey::testing {

class LogCapture::Backend final : public LogBackend {
 public:
  bool isEnabled(LogLevel level) const override {
    return level == LogLevel::error ? errorEnabled.load() : defaultEnabled.load();
  }
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    lines.with([&](auto& l) {
      // The views need not outlive this call, so each captured line owns its strings.
      l.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
    });
  }
  std::atomic<bool> defaultEnabled{true};
  std::atomic<bool> errorEnabled{true};
  Guarded<std::vector<CapturedLine>> lines;
};

LogCapture::LogCapture() : backend_(std::make_shared<Backend>()) {
  filterLog().setBackend(backend_);
}
LogCapture::~LogCapture() { filterLog().setBackend(nullptr); }

std::vector<CapturedLine> LogCapture::lines() const {
  return backend_->lines.with([](const auto& l) { return l; });
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) out.push_back(line.message);
  return out;
}

void LogCapture::clear() {
  backend_->lines.with([](auto& l) { l.clear(); });
}

void LogCapture::setEnabled(LogLevel level, bool enabled) {
  (level == LogLevel::error ? backend_->errorEnabled : backend_->defaultEnabled).store(enabled);
}

}  // namespace tey::testing
