/*
 * Turns a schedule into the text of a systemd timer and service, and reads one back from such
 * text. The timer holds the calendar expression; the service holds the command to run, plus X-
 * keys that repeat the IDs and the duration in a form parseScheduleUnits can read without taking
 * the command apart. The whyNot functions judge a name and a calendar expression, and belong
 * before the writers, which do not check what they are given.
 */
#include "companion/schedule_units.h"

#include "common/split_text.h"

namespace tey {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The value of "Key=" on a line of its own, as written by the functions here.
std::optional<std::string_view> valueOf(std::string_view unit, std::string_view key) {
  std::optional<std::string_view> found;
  forEachPiece(unit, '\n', [&](std::string_view line) {
    // The size test comes first so that line[key.size()] lies inside the line; the "=" keeps a
    // longer key with the same beginning from matching. The value found is a view into the unit's
    // text and lives only as long as that.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      found = line.substr(key.size() + 1);
      return false;
    }
    return true;
  });
  return found;
}

// The unit files' own text for a value: specifiers ("%") doubled.
std::string unitValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string fromUnitValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // Skips the second of a pair, undoing unitValue: "50%%" becomes "50%", and "%%%%" becomes
    // "%%". A single "%" stays as it is.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

std::optional<std::string> whyNotScheduleName(std::string_view name) {
  // The test for empty stands before front(), which needs at least one character.
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-') {
    return "a schedule's name is 1 to 64 letters, digits, \"_\", \".\" or \"-\", not starting "
           "with \".\" or \"-\"";
  }
  for (const char c : name) {
    if (!isNameChar(c)) {
      return "a schedule's name is made of letters, digits, \"_\", \".\" and \"-\"";
    }
  }
  return std::nullopt;
}

std::optional<std::string> whyNotCalendar(std::string_view on) {
  if (on.empty() || on.size() > 200) return "say when: --on \"Mon..Fri 09:00\"";
  for (const char c : on) {
    // Line breaks are not in the set, so an accepted expression cannot run on into a second line
    // of the unit.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view(" .,:*~/-+_").find(c) != std::string_view::npos;
    if (!plain) return "\"" + std::string(on) + "\" is not a calendar expression";
  }
  return std::nullopt;
}

// The result passes whyNotScheduleName: other bytes become "_", leading "." and "-" are dropped,
// the rest is cut to 64, and an ID of which nothing is left, such as "...", gives "schedule".
// Different IDs can share a name: "a b" and "a:b" both give "a_b".
std::string scheduleNameFor(std::string_view id) {
  std::string name;
  for (const char c : id) name += isNameChar(c) ? c : '_';
  while (!name.empty() && (name.front() == '.' || name.front() == '-')) name.erase(0, 1);
  if (name.size() > 64) name.resize(64);
  return name.empty() ? "schedule" : name;
}

// Quotes and backslashes take a backslash, while "%" and "$" are doubled, since systemd expands
// specifiers and variables even inside quotes. So 5%$x becomes "5%%$$x", with the quotes around
// it.
std::string systemdQuoted(std::string_view argument) {
  std::string out = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// The name goes in without unitValue, because the characters whyNotScheduleName allows do not
// include "%".
std::string timerUnit(const Schedule& schedule) {
  std::string ids;
  for (const auto& id : schedule.ids) ids += (ids.empty() ? "" : " ") + id;
  return "# Written by tey-filter-ctl schedule add; tey-filter-ctl schedule remove " +
         schedule.name +
         " removes it.\n"
         "[Unit]\n"
         "Description=tey: block " +
         unitValue(ids) + " for " + unitValue(schedule.duration) + " at " + unitValue(schedule.on) +
         "\n\n"
         "[Timer]\n"
         "OnCalendar=" +
         unitValue(schedule.on) +
         "\n"
         // Missed (the machine was off, the person not logged in): run at once, and the
         // service blocks for what is left of the window.
         "Persistent=true\n"
         "Unit=" +
         std::string(kScheduleUnitPrefix) + schedule.name +
         ".service\n\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

std::string serviceUnit(const Schedule& schedule, const std::string& ctlPath) {
  // For "3h" and "Mon..Fri 09:00" the command ends in: block --force --for "3h" --window "Mon..Fri
  // 09:00" -- and then the quoted IDs. The "--" ends the options, so an ID that starts with "-" is
  // not taken for one.
  std::string command = systemdQuoted(ctlPath) + " block --force --for " +
                        systemdQuoted(schedule.duration) + " --window " +
                        systemdQuoted(schedule.on) + " --";
  std::string ids;
  for (const auto& id : schedule.ids) {
    command += " " + systemdQuoted(id);
    ids += (ids.empty() ? "" : " ") + id;
  }
  // systemd ignores keys that start with "X-", so these two can carry data of our own.
  return "# Written by tey-filter-ctl schedule add.\n"
         "[Unit]\n"
         "Description=tey: block " +
         unitValue(ids) + " for " + unitValue(schedule.duration) +
         "\n"
         "X-TeyIds=" +
         unitValue(ids) +
         "\n"
         "X-TeyFor=" +
         unitValue(schedule.duration) +
         "\n\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         command + "\n";
}

std::optional<Schedule> parseScheduleUnits(std::string_view name, std::string_view timer,
                                           std::string_view service) {
  const auto on = valueOf(timer, "OnCalendar");
  const auto ids = valueOf(service, "X-TeyIds");
  const auto duration = valueOf(service, "X-TeyFor");
  // All three keys are needed; a unit written by someone else lacks the X- ones and gives nothing.
  if (!on || !ids || !duration) return std::nullopt;
  // The name is the caller's, taken as given and not compared with the text of the units.
  Schedule schedule{std::string(name), fromUnitValue(*on), fromUnitValue(*duration), {}};
  const std::string idText = fromUnitValue(*ids);
  for (const auto id : splitText(idText, ' ')) schedule.ids.emplace_back(id);
  return schedule;
}

}  // namespace tey
