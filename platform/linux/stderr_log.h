// Log lines on standard error: time, subsystem, category, level and message.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "common/guarded.h"
#include "judge/filter_log.h"

namespace tey {

enum class LogThreshold { defaultLevel, error, none };

std::optional<LogThreshold> parseLogThreshold(std::string_view text);
// Whether a line of that level is written under the threshold.
bool thresholdAllows(LogThreshold threshold, LogLevel level);

// Thread-safe: one line is written whole. When standard error is the journal, each line
// starts with the journal's priority prefix for its level.
class StderrLogBackend final : public LogBackend {
 public:
  explicit StderrLogBackend(LogThreshold threshold, std::FILE* out = stderr);

  bool isEnabled(LogLevel level) const override;
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;

 private:
  const LogThreshold threshold_;
  const bool journal_;
  Guarded<std::FILE*> out_;
};

}  // namespace tey
