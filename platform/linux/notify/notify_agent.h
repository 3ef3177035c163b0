// The desktop side of drops: each drop the filter reports to this user becomes a desktop
// notification ("Firefox ESR is blocked until 18:30"), at most once per application in
// kQuietSeconds, with the application's name and icon from its desktop file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/time_source.h"

namespace tey {

struct Notification {
  std::string summary;  // "Firefox ESR is blocked until 18:30"
  std::string icon;     // the desktop file's Icon, "" when none
  bool operator==(const Notification&) const = default;
};

// Not thread-safe: one agent reads one connection.
class DropNotifier {
 public:
  static constexpr WallDuration kQuiet{30};

  // menu: the name and icon of an installed application by ID; localTime: a block's end as
  // the notification says it, seen from now ("18:30", "tomorrow 09:00", "2026-12-24 18:30").
  DropNotifier(
      std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)> menu,
      std::function<std::string(WallTime at, WallTime now)> localTime);

  // One line from the filter; the notification to show, if any, at the moment now.
  std::optional<Notification> onLine(std::string_view line, WallTime now);

 private:
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)> menu_;
  std::function<std::string(WallTime, WallTime)> localTime_;
  std::map<std::string, WallTime, std::less<>> lastShown_;
};

// Runs the agent: listens to the filter at socketPath and shows notifications through
// org.freedesktop.Notifications on the session bus (or busAddress), reconnecting when the
// filter restarts. Returns only when the session bus cannot be reached (exit status).
int runNotifyAgent(const std::string& socketPath, const std::string& busAddress);

}  // namespace tey
