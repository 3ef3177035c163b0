// Which installed applications a person most likely meant by an ID that none of them has:
// "org.mozilla.firefox" on Debian is "firefox-esr".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

struct InstalledApp {
  std::string id;
  std::string name;
  bool operator==(const InstalledApp&) const = default;
};

// The text in lower case (ASCII), as IDs and names are compared.
std::string lowerCase(std::string_view text);
// A program known only by its path ("exe:/usr/bin/wget", "appimage:/home/a/App.AppImage") as a
// person knows it: its file name; nothing for any other ID.
std::optional<std::string> programFileNameOf(std::string_view id);

// The Damerau–Levenshtein distance (optimal string alignment): how many letters to insert,
// delete, change or swap with their neighbour to make one text the other.
std::size_t editDistance(std::string_view a, std::string_view b);
// Whether a text is the other mistyped: close for its length (one slip up to 7 letters, two
// beyond), ignoring case, and not the same.
bool looksMistyped(std::string_view typed, std::string_view meant);
// The candidates the typed text is most likely a slip of, nearest first: those looksMistyped
// takes, at the smallest distance any has.
std::vector<std::string> nearestNames(std::string_view typed,
                                      const std::vector<std::string>& candidates);

// Up to count of the installed applications that share a word of the application's own name
// with the wanted ID (in their ID or name; "org", "com" and such do not count), the most shared
// first; a shared vendor adds to that but suggests nothing alone. A slip of a letter or two in
// the ID, or in one of its words, counts as shared.
std::vector<InstalledApp> closestApps(std::string_view wanted,
                                      const std::vector<InstalledApp>& installed,
                                      std::size_t count = 3);

// Those whose ID or name holds the pattern, ignoring case; all for an empty pattern.
std::vector<InstalledApp> matchingApps(std::string_view pattern,
                                       const std::vector<InstalledApp>& installed);

}  // namespace tey
