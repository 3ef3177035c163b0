/*
 * Formats each log message as one timestamped UTC line and writes it to a stdio stream, with a
 * priority prefix when that stream is standard error and leads to the journal. The constructor
 * settles the prefix question once, so a later redirection does not change it. write() applies no
 * threshold itself; isEnabled() answers that for the caller.
 */
#include "platform/linux/stderr_log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/escape_text.h"

namespace tey {
namespace {

// JOURNAL_STREAM names the device and inode of the journal's stream; it only counts when
// standard error is that stream.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // Both numbers must be there: "9:54321" gives device 9 and inode 54321, while "9" alone counts
  // as no journal.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat info {};
  if (::fstat(2, &info) != 0) return false;
  return info.st_dev == device && info.st_ino == inode;
}

}  // namespace

// Matches the exact lower-case words; anything else, the empty text included, gives nullopt.
std::optional<LogThreshold> parseLogThreshold(std::string_view text) {
  if (text == "default") return LogThreshold::defaultLevel;
  if (text == "error") return LogThreshold::error;
  if (text == "none") return LogThreshold::none;
  return std::nullopt;
}

StderrLogBackend::StderrLogBackend(LogThreshold threshold, std::FILE* out)
    : threshold_(threshold), journal_(out == stderr && stderrIsJournal()), out_(out) {}

bool StderrLogBackend::isEnabled(LogLevel level) const {
  return thresholdAllows(threshold_, level);
}

bool thresholdAllows(LogThreshold threshold, LogLevel level) {
  switch (threshold) {
    case LogThreshold::defaultLevel:
      return true;
    case LogThreshold::error:
      return level == LogLevel::error;
    case LogThreshold::none:
      return false;
  }
  // Reached only by a value outside the enumerators; nothing is shown then.
  return false;
}

void StderrLogBackend::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &utc);

  std::string line;
  if (journal_) {
    line += level == LogLevel::error ? "<3>" : level == LogLevel::warning ? "<4>" : "<5>";
  }
  line += stamp;
  line += '.';
  const std::string ms = std::to_string(millis);
  // Pads to three digits: 7 becomes 007, so that 7 ms does not read as .7 s.
  line += std::string(3 - ms.size(), '0') + ms;
  line += "Z ";
  // A value inside a message (an identifier from an application's own files) must never start
  // a line of its own, nor a journal priority.
  appendEscaped(line, subsystem);
  line += " [";
  appendEscaped(line, category);
  line += "] ";
  line += level == LogLevel::error     ? "<Error> "
          : level == LogLevel::warning ? "<Warning> "
                                       : "<Default> ";
  appendEscaped(line, message);
  line += '\n';
  // The line is built in full first, so it goes out in a single fwrite; the flush keeps it from
  // waiting in the stdio buffer.
  out_.with([&](std::FILE* out) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  });
}

}  // namespace tey
