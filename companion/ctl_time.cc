#include "companion/ctl_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tey {
namespace {

constexpr double kTenYears = kMaxBlock.count();

std::optional<double> localMoment(std::tm fields) {
  fields.tm_isdst = -1;
  const std::time_t moment = std::mktime(&fields);
  if (moment == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(moment);
}

// The whole text in the format, nothing left over.
bool parseAll(const std::string& text, const char* format, std::tm& fields) {
  fields = {};
  const char* end = ::strptime(text.c_str(), format, &fields);
  return end != nullptr && *end == '\0';
}

}  // namespace

std::optional<WallDuration> parseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    double amount = 0;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
      amount = amount * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || i == text.size()) return std::nullopt;
    switch (text[i++]) {
      case 's':
        total += amount;
        break;
      case 'm':
        total += amount * 60;
        break;
      case 'h':
        total += amount * 3600;
        break;
      case 'd':
        total += amount * 86400;
        break;
      case 'w':
        total += amount * 7 * 86400;
        break;
      default:
        return std::nullopt;
    }
  }
  if (total <= 0 || total > kTenYears) return std::nullopt;
  return WallDuration(total);
}

ParsedTime parseUntil(std::string_view text, WallTime at) {
  const double now = secondsSince1970(at);
  const std::string written(text);
  std::tm fields{};
  std::optional<double> moment;
  const std::string_view kTomorrow = "tomorrow ";
  const bool tomorrow = written.starts_with(kTomorrow);
  const std::string clock = tomorrow ? written.substr(kTomorrow.size()) : written;
  if (parseAll(clock, "%H:%M", fields) || parseAll(clock, "%H:%M:%S", fields)) {
    const std::time_t today = static_cast<std::time_t>(now);
    std::tm day{};
    ::localtime_r(&today, &day);
    day.tm_hour = fields.tm_hour;
    day.tm_min = fields.tm_min;
    day.tm_sec = fields.tm_sec;
    if (tomorrow) ++day.tm_mday;  // mktime carries it into the next month or year
    moment = localMoment(day);
    if (!tomorrow && moment && *moment <= now) {
      // Passed, however lately: a guess of tomorrow would make a day's block out of a slip, so
      // the answer gives the words for tomorrow instead.
      ++day.tm_mday;
      const auto next = localMoment(day);
      return {std::nullopt,
              "\"" + written + "\" has passed today; for tomorrow, write --until \"tomorrow " +
                  clock + "\"" +
                  (next ? " or the date, \"" + localTimeText(wallTimeFromSeconds(*next)) + "\""
                        : std::string())};
    }
  } else if (parseAll(written, "%Y-%m-%d %H:%M", fields) ||
             parseAll(written, "%Y-%m-%d %H:%M:%S", fields) ||
             parseAll(written, "%Y-%m-%dT%H:%M", fields) ||
             parseAll(written, "%Y-%m-%dT%H:%M:%S", fields)) {
    const std::tm asWritten = fields;
    moment = localMoment(fields);
    std::tm back{};
    if (moment) {
      const std::time_t t = static_cast<std::time_t>(*moment);
      ::localtime_r(&t, &back);
    }
    // mktime quietly turns 2026-02-30 into March; a date that does not exist is refused.
    if (moment && (back.tm_mday != asWritten.tm_mday || back.tm_mon != asWritten.tm_mon)) {
      return {std::nullopt, "\"" + written + "\" is not a date that exists"};
    }
  } else {
    return {std::nullopt, "\"" + written +
                              "\" is not a time: write HH:MM, or a date and time as "
                              "YYYY-MM-DD HH:MM"};
  }
  if (!moment) return {std::nullopt, "\"" + written + "\" is beyond the dates this machine counts"};
  if (*moment <= now) return {std::nullopt, "\"" + written + "\" is in the past"};
  if (*moment - now > kTenYears) {
    return {std::nullopt, "\"" + written + "\" is more than ten years ahead"};
  }
  return {wallTimeFromSeconds(*moment), ""};
}

std::string timeLeftText(WallDuration left) {
  const double seconds = std::max(0.0, left.count());
  const auto count = [](long long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  // Under a minute, every second counts, and a moment left is still a second. Beyond that, the
  // largest unit and the next one down, rounded to the nearest of that one: never a third.
  if (seconds < 59.5) {
    const auto n = static_cast<long long>(std::ceil(seconds));
    return n == 0 ? "0 seconds" : count(n, "second");
  }
  struct Pair {
    double below;  // in seconds, before rounding carries it into the next pair
    long long small;
    long long big;
    const char* smallName;
    const char* bigName;
  };
  static constexpr Pair kPairs[] = {
      {3600 - 30, 60, 3600, "minute", "hour"},
      {86400 - 1800, 60, 3600, "minute", "hour"},
      {604800 - 43200, 3600, 86400, "hour", "day"},
      {1e300, 86400, 604800, "day", "week"},
  };
  for (const auto& pair : kPairs) {
    if (seconds >= pair.below) continue;
    const auto smalls = static_cast<long long>(std::llround(seconds / pair.small));
    const long long perBig = pair.big / pair.small;
    const long long bigs = smalls / perBig;
    const long long rest = smalls % perBig;
    if (bigs == 0) return count(rest, pair.smallName);
    return rest == 0 ? count(bigs, pair.bigName)
                     : count(bigs, pair.bigName) + " " + count(rest, pair.smallName);
  }
  return "0 seconds";
}

std::string dayAndTimeText(WallTime at, WallTime now) {
  // Local calendar days, compared by arithmetic: mktime would reread the time zone, which other
  // threads may be reading (the control server answers on several).
  const auto localDay = [](WallTime t, std::tm& local) {
    const std::time_t seconds = static_cast<std::time_t>(std::floor(secondsSince1970(t)));
    ::localtime_r(&seconds, &local);
    return std::chrono::sys_days(std::chrono::year(local.tm_year + 1900) /
                                 std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)) /
                                 std::chrono::day(static_cast<unsigned>(local.tm_mday)));
  };
  std::tm day{};
  std::tm today{};
  const auto days = (localDay(at, day) - localDay(now, today)).count();
  char clock[8];
  std::strftime(clock, sizeof(clock), "%H:%M", &day);
  if (days == 0) return std::string("today ") + clock;
  if (days == 1) return std::string("tomorrow ") + clock;
  return localTimeText(at);
}

std::string localTimeText(WallTime at) {
  const std::time_t t = static_cast<std::time_t>(std::floor(secondsSince1970(at)));
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
  return text;
}

}  // namespace tey
