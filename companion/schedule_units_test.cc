/*
 * Checks that a schedule written out as a systemd service and timer reads back as the same
 * schedule, and which names and calendar texts are accepted. The first test hands the texts of
 * timerUnit and serviceUnit to parseScheduleUnits; the second tries the two validators and the
 * name derived from an application ID.
 */
#include "companion/schedule_units.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

TEST(ScheduleUnits, UnitsRoundTripAndQuoteWhatSystemdWouldExpand) {
  // The second ID holds the characters that need care in a quoted ExecStart word: % and $ must
  // come out doubled, a quote or backslash with a backslash before it.
  const Schedule schedule{"work", "Mon..Fri 09:00", "3h", {"firefox-esr", "odd%id$x\"y\\z"}};
  const auto service = serviceUnit(schedule, "/usr/bin/tey-filter-ctl");
  EXPECT_NE(service.find("ExecStart=\"/usr/bin/tey-filter-ctl\" block --force --for \"3h\" "
                         "--window \"Mon..Fri 09:00\" -- "
                         "\"firefox-esr\" \"odd%%id$$x\\\"y\\\\z\"\n"),
            std::string::npos)
      << service;
  const auto timer = timerUnit(schedule);
  EXPECT_NE(timer.find("OnCalendar=Mon..Fri 09:00\nPersistent=true\n"), std::string::npos)
      << "a missed start runs at once";
  EXPECT_NE(timer.find("Unit=tey-block-work.service\n"), std::string::npos);
  EXPECT_EQ(parseScheduleUnits("work", timer, service), schedule);
  EXPECT_EQ(parseScheduleUnits("x", "[Timer]\nOnCalendar=daily\n", "[Service]\n"), std::nullopt);
}

TEST(ScheduleUnits, NamesAndCalendarsThatCannotBreakAUnitFile) {
  for (const std::string_view good : {"work", "org.mozilla.firefox", "a_b-c"}) {
    EXPECT_EQ(whyNotScheduleName(good), std::nullopt) << good;
  }
  for (const std::string_view bad : {"", "-x", ".x", "a/b", "a b", "a\nb"}) {
    EXPECT_NE(whyNotScheduleName(bad), std::nullopt) << bad;
  }
  EXPECT_NE(whyNotScheduleName(std::string(65, 'a')), std::nullopt);
  for (const std::string_view good : {"Mon..Fri 09:00", "Sat,Sun 20:00", "daily", "*-*-* 8:00"}) {
    EXPECT_EQ(whyNotCalendar(good), std::nullopt) << good;
  }
  // A newline would end the OnCalendar line, and the text after it would be read as a directive of
  // its own.
  for (const std::string_view bad : {"", "daily\nExecStart=/bin/sh", "%h", "mon;reboot"}) {
    EXPECT_NE(whyNotCalendar(bad), std::nullopt) << bad;
  }
  // ":", "/" and the space each become "_", so ":/" gives two.
  EXPECT_EQ(scheduleNameFor("exe:/usr/bin/a b"), "exe__usr_bin_a_b");
  EXPECT_EQ(scheduleNameFor("-x"), "x");
}

}  // namespace
}  // namespace tey
