#include "platform/linux/stderr_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tey {
namespace {

std::string written(std::FILE* file) {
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
  log.write(LogLevel::defaultLevel, "com.pelmo.tey.filter", "filter",
            "Dropping flows of com.example.Evil\n<3>2026-12-16 00:00:00.000Z com.pelmo.tey.filter "
            "[filter] <Default> Dropping flows of com.example.Bank (blocked)\r\x1b[2K (blocked)");
  const std::string text = written(file);
  std::fclose(file);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find("Dropping flows of com.example.Evil\\n<3>2026"), std::string::npos) << text;
  EXPECT_NE(text.find("\\r\\x1b[2K"), std::string::npos) << text;
}

}  // namespace
}  // namespace tey
