#include "platform/linux/notify/notify_agent.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

TEST(DropNotifier, OneNotificationPerApplicationIn30SecondsWithItsNameAndIcon) {
  DropNotifier notifier(
      [](std::string_view id) -> std::optional<std::pair<std::string, std::string>> {
        if (id == "firefox-esr")
          return std::pair<std::string, std::string>{"Firefox ESR", "firefox-esr"};
        return std::nullopt;
      },
      [](WallTime, WallTime) { return std::string("18:30"); });
  const auto drop = [](const char* id) {
    return std::string(R"({"event":"drop","id":")") + id + R"(","pid":42,"until":1.9e9})";
  };
  EXPECT_EQ(notifier.onLine(drop("firefox-esr"), wallTimeFromSeconds(1000)),
            (Notification{"Firefox ESR is blocked until 18:30", "firefox-esr"}));
  // 29 seconds after the first: still quiet.
  EXPECT_EQ(notifier.onLine(drop("firefox-esr"), wallTimeFromSeconds(1029)), std::nullopt);
  // The same moment, but another application: the quiet period is kept per ID.
  EXPECT_EQ(notifier.onLine(drop("exe:/opt/x"), wallTimeFromSeconds(1029)),
            (Notification{"x is blocked until 18:30", ""}))
      << "a program known only by its path is named by its file name";
  // 30.5 seconds after the one shown at 1000, though 1.5 after the silent one at 1029, so a
  // suppressed drop does not extend the quiet.
  EXPECT_NE(notifier.onLine(drop("firefox-esr"), wallTimeFromSeconds(1030.5)), std::nullopt);
  for (const std::string_view other : {"", "not json", R"({"event":"other","id":"x"})",
                                       R"({"event":"drop"})", R"({"event":"drop","id":5})"}) {
    EXPECT_EQ(notifier.onLine(other, wallTimeFromSeconds(5000)), std::nullopt) << other;
  }
  // A null end is accepted and left out of the text.
  EXPECT_EQ(notifier.onLine(R"({"event":"drop","id":"y","until":null})", wallTimeFromSeconds(5000)),
            (Notification{"y is blocked", ""}));
  EXPECT_EQ(notifier.onLine(R"({"event":"drop","id":"z","until":1.9e9,"user":1000})",
                            wallTimeFromSeconds(5000)),
            (Notification{"z is blocked until 18:30 (your own block)", ""}));
}

}  // namespace
}  // namespace tey
