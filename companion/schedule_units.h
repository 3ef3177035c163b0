// Recurring blocks as systemd timers: the .timer that fires at each moment and the .service
// that runs "tey-filter-ctl block" then. Text only; writing and enabling them is the platform's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

struct Schedule {
  std::string name;      // the units are tey-block-<name>.timer and .service
  std::string on;        // a systemd calendar expression: "Mon..Fri 09:00"
  std::string duration;  // as block --for takes it: "3h"
  std::vector<std::string> ids;
  bool operator==(const Schedule&) const = default;
};

inline constexpr std::string_view kScheduleUnitPrefix = "tey-block-";

// Why the text cannot be a schedule's name (letters, digits, "_", ".", "-"; up to 64), its
// calendar expression (plain characters only; systemd judges the rest) or nothing.
std::optional<std::string> whyNotScheduleName(std::string_view name);
std::optional<std::string> whyNotCalendar(std::string_view on);
// A name from the first ID: "org.mozilla.firefox" -> "org.mozilla.firefox", "exe:/a b" ->
// "exe__a_b".
std::string scheduleNameFor(std::string_view id);

// One argument of ExecStart, quoted so that systemd passes it as it is.
std::string systemdQuoted(std::string_view argument);

std::string timerUnit(const Schedule& schedule);
std::string serviceUnit(const Schedule& schedule, const std::string& ctlPath);
// A schedule read back from the units written above; nothing for other units.
std::optional<Schedule> parseScheduleUnits(std::string_view name, std::string_view timer,
                                           std::string_view service);

}  // namespace tey
