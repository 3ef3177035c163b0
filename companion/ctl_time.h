// Times as people write and read them on the command line: "2h", "18:30", "1 hour 5 minutes".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tey {

// The furthest a block may reach.
inline constexpr double kMaxBlockSeconds = 10 * 366 * 86400.0;

// "90s", "45m", "2h", "1h30m", "3d", "1w": seconds, or nothing for anything else (zero, signs,
// spaces, unknown units, more than ten years).
std::optional<double> parseDuration(std::string_view text);

struct ParsedTime {
  std::optional<double> secondsSince1970;
  std::string problem;  // why not, when not
};
// "18:30" or "18:30:15" (the next such moment in local time, today or tomorrow), or a full
// local date and time "2026-12-24 18:30" / "2026-12-24T18:30:15". Must lie after now.
ParsedTime parseUntil(std::string_view text, double now);

// "1 hour 59 minutes", "3 days 4 hours", "45 seconds": the two largest units.
std::string timeLeftText(double seconds);
// "2026-12-24 18:30" in local time.
std::string localTimeText(double secondsSince1970);

}  // namespace tey
