// Which installed applications a person most likely meant by an ID that none of them has:
// "org.mozilla.firefox" on Debian is "firefox-esr".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tey {

struct InstalledApp {
  std::string id;
  std::string name;
  bool operator==(const InstalledApp&) const = default;
};

// Up to count of the installed applications that share a word of the application's own name
// with the wanted ID (in their ID or name; "org", "com" and such do not count), the most shared
// first; a shared vendor adds to that but suggests nothing alone.
std::vector<InstalledApp> closestApps(std::string_view wanted,
                                      const std::vector<InstalledApp>& installed,
                                      std::size_t count = 3);

// Those whose ID or name holds the pattern, ignoring case; all for an empty pattern.
std::vector<InstalledApp> matchingApps(std::string_view pattern,
                                       const std::vector<InstalledApp>& installed);

}  // namespace tey
