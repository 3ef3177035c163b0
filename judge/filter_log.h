// The filter's one log channel and where its lines go.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/guarded.h"

namespace tey {

// warning: something did not work, and what stands in for it does; error: something does not
// work at all.
enum class LogLevel { defaultLevel, warning, error };

// Thread-safe: lines may be written from several threads at once.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  virtual bool isEnabled(LogLevel level) const = 0;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

// Thread-safe. Without a backend every level is disabled.
class LogChannel {
 public:
  LogChannel(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  void setBackend(std::shared_ptr<LogBackend> backend);
  bool isEnabled(LogLevel level) const;

  // format() builds the message; it runs only when the level is enabled.
  template <class Format>
  void log(LogLevel level, Format&& format) const {
    const auto backend = backend_.with([](const auto& b) { return b; });
    if (!backend || !backend->isEnabled(level)) return;
    backend->write(level, subsystem_, category_, std::forward<Format>(format)());
  }

 private:
  const std::string subsystem_;
  const std::string category_;
  Guarded<std::shared_ptr<LogBackend>> backend_;
};

// "com.pelmo.tey.filter" / "filter"; created once, safely on concurrent first use.
LogChannel& filterLog();

}  // namespace tey
