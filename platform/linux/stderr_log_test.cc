/*
 * Checks the stderr log backend by writing to temporary files and reading the text back. One test
 * feeds it a message with control characters and expects a single escaped line; the other covers
 * the level names and the threshold table. The files are not stderr, so no journal prefix appears,
 * whatever the environment says.
 */
#include "platform/linux/stderr_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

namespace tey {
namespace {

std::string written(std::FILE* file) {
  // Going back to the start is also what C requires between writing and reading on one stream.
  std::rewind(file);
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0;)
    text.append(buffer, n);
  return text;
}

// A message carries values from outside; whatever they hold, one message is one line.
TEST(StderrLog, OneMessageIsOneLine) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  StderrLogBackend log(LogThreshold::defaultLevel, file);
  // The message holds a newline followed by an imitation of a whole log line, then a carriage
  // return and a terminal escape sequence.
  log.write(LogLevel::defaultLevel, "com.pelmo.tey.filter", "filter",
            "Dropping flows of com.example.Evil\n<3>2026-12-16 00:00:00.000Z com.pelmo.tey.filter "
            "[filter] <Default> Dropping flows of com.example.Bank (blocked)\r\x1b[2K (blocked)");
  const std::string text = written(file);
  std::fclose(file);
  // The first newline is the last character, so there is exactly one.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find("Dropping flows of com.example.Evil\\n<3>2026"), std::string::npos) << text;
  EXPECT_NE(text.find("\\r\\x1b[2K"), std::string::npos) << text;
}

// Each level says its name; a warning shows wherever the default level does, and is hidden
// where only errors are shown.
TEST(StderrLog, LevelsAndThresholds) {
  const std::pair<LogLevel, const char*> names[] = {{LogLevel::defaultLevel, "<Default> "},
                                                    {LogLevel::warning, "<Warning> "},
                                                    {LogLevel::error, "<Error> "}};
  for (const auto& [level, name] : names) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    StderrLogBackend(LogThreshold::defaultLevel, file).write(level, "s", "c", "m");
    const std::string text = written(file);
    std::fclose(file);
    // Looks for, say, "[c] <Warning> m", which fixes the order of category, level and message.
    EXPECT_NE(text.find(std::string("[c] ") + name + "m"), std::string::npos) << text;
  }
  struct Case {
    LogThreshold threshold;
    bool defaultShown, warningShown, errorShown;
  };
  const Case cases[] = {{LogThreshold::defaultLevel, true, true, true},
                        {LogThreshold::error, false, false, true},
                        {LogThreshold::none, false, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(thresholdAllows(c.threshold, LogLevel::defaultLevel), c.defaultShown);
    EXPECT_EQ(thresholdAllows(c.threshold, LogLevel::warning), c.warningShown);
    EXPECT_EQ(thresholdAllows(c.threshold, LogLevel::error), c.errorShown);
  }
}

}  // namespace
}  // namespace tey
