// Times as people write and read them on the command line: "2h", "18:30", "1 hour 5 minutes".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/time_source.h"

namespace tey {

// The furthest a block may reach.
inline constexpr WallDuration kMaxBlock{10 * 366 * 86400.0};

// "90s", "45m", "2h", "1h30m", "3d", "1w": seconds, or nothing for anything else (zero, signs,
// spaces, unknown units, more than ten years).
std::optional<WallDuration> parseDuration(std::string_view text);

struct ParsedTime {
  std::optional<WallTime> at;
  std::string problem;  // why not, when not
};
// "18:30" or "18:30:15" today in local time (refused once it has passed today, with the words
// for tomorrow), "tomorrow 18:30", or a full local date
// and time "2026-12-24 18:30" / "2026-12-24T18:30:15". Must lie after now.
ParsedTime parseUntil(std::string_view text, WallTime now);

// "45 seconds", "20 minutes", "1 hour 59 minutes", "3 days 4 hours", "2 weeks 3 days": as a
// person says it, at most two units, the smaller one rounded.
std::string timeLeftText(WallDuration left);
// "today 18:30", "tomorrow 09:00", else "2026-12-24 18:30": in local time, seen from now.
std::string dayAndTimeText(WallTime at, WallTime now);
// "2026-12-24 18:30" in local time.
std::string localTimeText(WallTime at);

}  // namespace tey
