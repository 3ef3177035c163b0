/*
 * Checks the command line's times in both directions: typed durations and moments into seconds,
 * and seconds back into words. The tests walk tables of input and expected result, where an empty
 * optional means the input must be refused. Moments are measured against one fixed now in UTC, so
 * results depend neither on the clock nor on the machine's zone.
 */
#include "companion/ctl_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

namespace tey {
namespace {

TEST(CtlTime, Durations) {
  // Amounts with units add up: 1h30m is 3600 + 1800 = 5400. The eleven-digit case fails because
  // reading stops after nine digits and the tenth is then taken for a unit. 600w is 362880000
  // seconds, past the limit of 316224000.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"90s", 90},
      {"45m", 2700},
      {"2h", 7200},
      {"1h30m", 5400},
      {"3d", 259200},
      {"1w", 604800},
      {"0h", std::nullopt},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"h", std::nullopt},
      {"-2h", std::nullopt},
      {"2 h", std::nullopt},
      {"2x", std::nullopt},
      {"2h ", std::nullopt},
      {"99999999999h", std::nullopt},
      {"600w", std::nullopt},
      {"1.5h", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto parsed = parseDuration(text);
    EXPECT_EQ(parsed ? std::optional(parsed->count()) : std::nullopt, seconds) << text;
  }
}

class CtlTimeInZone : public ::testing::Test {
 protected:
  // The expected moments hold only with the local zone fixed. tzset is needed because localtime_r
  // need not reread TZ itself. The setting is not put back here, so it outlasts the test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(CtlTimeInZone, UntilMoments) {
  const double now = 1797429600;  // 2026-12-16 14:00:00 UTC
  struct Case {
    std::string_view text;
    std::optional<double> moment;
  };
  // "tomorrow" alone lacks the space its prefix needs, and after the prefix a clock time is
  // accepted but not a date. mktime turns 2026-02-30 into 2 March, and the changed day gives it
  // away.
  const Case cases[] = {
      {"18:30", now + 4.5 * 3600},
      {"18:30:15", now + 4.5 * 3600 + 15},
      {"09:00", std::nullopt},  // passed hours ago today: asked, not guessed
      {"14:00", std::nullopt},  // this very second: passed, asked
      {"13:56", std::nullopt},  // four minutes ago: asked, not a day's block
      {"13:54", std::nullopt},  // six minutes ago: asked
      {"14:01", now + 60},      // a minute ahead: today
      {"tomorrow 09:00", now + 19 * 3600},
      {"tomorrow 18:30:15", now + 28.5 * 3600 + 15},
      {"tomorrow", std::nullopt},
      {"tomorrow 2026-12-24 18:30", std::nullopt},
      {"2026-12-24 18:30", 1798137000},
      {"2026-12-24T18:30:15", 1798137015},
      {"2026-12-16 13:00", std::nullopt},  // in the past
      {"2026-02-30 10:00", std::nullopt},
      {"25:00", std::nullopt},
      {"18:30 extra", std::nullopt},
      {"2040-01-01 00:00", std::nullopt},  // more than ten years
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseUntil(c.text, wallTimeFromSeconds(now));
    EXPECT_EQ(parsed.at ? std::optional(secondsSince1970(*parsed.at)) : std::nullopt, c.moment)
        << c.text;
    // A time and a problem exclude each other: a refusal must say why.
    EXPECT_EQ(parsed.problem.empty(), c.moment.has_value()) << c.text << ": " << parsed.problem;
  }
  EXPECT_EQ(localTimeText(wallTimeFromSeconds(1798137000)), "2026-12-24 18:30");
  EXPECT_EQ(parseUntil("09:00", wallTimeFromSeconds(now)).problem,
            "\"09:00\" has passed today; for tomorrow, write --until \"tomorrow 09:00\" or the "
            "date, \"2026-12-17 09:00\"");
  EXPECT_EQ(parseUntil("13:56", wallTimeFromSeconds(now)).problem,
            "\"13:56\" has passed today; for tomorrow, write --until \"tomorrow 13:56\" or the "
            "date, \"2026-12-17 13:56\"");

  const WallTime at = wallTimeFromSeconds(now);
  // Calendar days count, not spans of 24 hours: ten hours after 14:00 is midnight and already
  // tomorrow. Yesterday gets the full date.
  const std::pair<double, std::string_view> days[] = {
      {now + 3600, "today 15:00"},           {now + 10 * 3600 - 1, "today 23:59"},
      {now + 10 * 3600, "tomorrow 00:00"},   {now + 86400, "tomorrow 14:00"},
      {now + 34 * 3600, "2026-12-18 00:00"}, {now - 86400, "2026-12-15 14:00"},
  };
  for (const auto& [moment, text] : days) {
    EXPECT_EQ(dayAndTimeText(wallTimeFromSeconds(moment), at), text) << text;
  }
}

TEST(CtlTime, TimeLeftInWords) {
  // 86000 is past the 84600 where the hour and minute pair ends, so it rounds to 24 hours, shown
  // as 1 day.
  const std::pair<double, std::string_view> cases[] = {
      {0, "0 seconds"},
      {1, "1 second"},
      {0.2, "1 second"},
      {45, "45 seconds"},
      {60, "1 minute"},
      {59.6, "1 minute"},
      {90, "2 minutes"},
      {1201, "20 minutes"},  // not "20 minutes 1 second"
      {3559, "59 minutes"},  // not "59 minutes 19 seconds"
      {3599, "1 hour"},      // rounding carries into the next unit
      {5400, "1 hour 30 minutes"},
      {86000, "1 day"},
      {90061, "1 day 1 hour"},
      {1300000, "2 weeks 1 day"},
      {7140, "1 hour 59 minutes"},
      {7200, "2 hours"},
      {3605, "1 hour"},
      {3629, "1 hour"},
      {3631, "1 hour 1 minute"},
      {273600, "3 days 4 hours"},
      {1209600, "2 weeks"},
      {-5, "0 seconds"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(timeLeftText(WallDuration(seconds)), text) << seconds;
}

}  // namespace
}  // namespace tey
