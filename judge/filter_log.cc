/*
 * Swaps and queries the log channel's backend under its guard; isEnabled copies the shared pointer
 * out, so a backend replaced meanwhile outlives the call.
 */
#include "judge/filter_log.h"

namespace tey {

void LogChannel::setBackend(std::shared_ptr<LogBackend> backend) {
  backend_.with([&](auto& b) { b = std::move(backend); });
}

bool LogChannel::isEnabled(LogLevel level) const {
  const auto backend = backend_.with([](const auto& b) { return b; });
  return backend && backend->isEnabled(level);
}

LogChannel& filterLog() {
  static LogChannel channel("com.pelmo.tey.filter", "filter");
  return channel;
}

}  // namespace tey
