/*
 * Checks how a mistyped or half-remembered application name is matched to what is installed.
 * closestApps and matchingApps run over one small fixed list and are compared by ID through idsOf,
 * while editDistance, looksMistyped and nearestNames are checked on bare strings. The expected
 * lists are compared in order, so a change in ranking fails a test just as a change in what
 * matches does.
 */
#include "companion/app_suggestions.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

// The two Thunderbird entries are expected back in this order. Epiphany's display name, "Web",
// shares no word with its ID, so a match on it can only come from the name.
const std::vector<InstalledApp> kDebian = {
    {"firefox-esr", "Firefox ESR"},
    {"chromium", "Chromium"},
    {"org.gnome.Epiphany", "Web"},
    {"thunderbird", "Thunderbird Mail"},
    {"org.mozilla.Thunderbird", "Thunderbird"},
    {"io.github.Hexchat", "HexChat"},
    {"org.gnome.Terminal", "Terminal"},
};

std::vector<std::string> idsOf(const std::vector<InstalledApp>& apps) {
  std::vector<std::string> ids;
  for (const auto& app : apps) ids.push_back(app.id);
  return ids;
}

TEST(AppSuggestions, TheInstalledApplicationsAPersonMeant) {
  struct Case {
    std::string_view wanted;
    std::vector<std::string> suggested;
  };
  const Case cases[] = {
      {"org.mozilla.firefox", {"firefox-esr"}},
      {"org.chromium.Chromium", {"chromium"}},
      {"thunderbird-esr", {"thunderbird", "org.mozilla.Thunderbird"}},
      {"com.google.Chrome", {}},
      {"hex", {}},            // too short a word to guess from
      {"org.github.io", {}},  // only words every ID has
      {"xchat", {"io.github.Hexchat"}},
      // Slips of a letter or two.
      {"firefx-esr", {"firefox-esr"}},
      {"firefx", {"firefox-esr"}},
      {"org.mozila.Thunderbrid", {"org.mozilla.Thunderbird"}},  // the ID it is a slip of
      {"chromuim", {"chromium"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idsOf(closestApps(c.wanted, kDebian)), c.suggested) << c.wanted;
  // The third argument caps the number of suggestions; the list has two Thunderbird entries, and
  // one comes back.
  EXPECT_EQ(closestApps("thunderbird", kDebian, 1).size(), 1u);
}

TEST(AppSuggestions, EditDistanceCountsSlipsAsAPersonMakesThem) {
  struct Case {
    std::string_view a, b;
    std::size_t distance;
  };
  // The pair "ca" and "abc" tells two distances apart. Unrestricted, a swap to "ac" and a "b" put
  // between the two letters would cost 2; optimal string alignment does not edit a swapped pair
  // again and needs 3.
  const Case cases[] = {
      {"", "", 0},
      {"abc", "", 3},
      {"", "ab", 2},
      {"reader", "reader", 0},
      {"readr", "reader", 1},   // one left out
      {"raeder", "reader", 1},  // two swapped: one slip
      {"reeder", "reader", 1},  // one changed
      {"ca", "abc", 3},         // optimal string alignment, not unrestricted
      {"firefx-esr", "firefox-esr", 1},
  };
  // The distance has to be the same in both directions, so each pair is also tried the other way
  // round.
  for (const auto& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(editDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(looksMistyped("org.example.Readr", "org.example.Reader"));
  // Four characters differ when case counts, but only the last one, R against c, when it does not.
  // The result therefore depends on case being ignored.
  EXPECT_TRUE(looksMistyped("Firefox-ESR", "firefox-esc"));
  EXPECT_FALSE(looksMistyped("firefox-esr", "firefox-esr")) << "the same is no slip";
  EXPECT_FALSE(looksMistyped("vim", "vi")) << "too short to guess";
  EXPECT_FALSE(looksMistyped("chrome", "chromium"));
  // Both names are one edit away: dropping the r gives Read, adding an e gives Reader. At equal
  // distance they come back in alphabetical order, not in the order given.
  EXPECT_EQ(nearestNames("org.example.Readr",
                         {"org.example.Reader", "org.example.Read", "org.example.Writer"}),
            (std::vector<std::string>{"org.example.Read", "org.example.Reader"}));
  EXPECT_TRUE(nearestNames("work", {"home", "play"}).empty());
}

TEST(AppSuggestions, InstalledByPattern) {
  EXPECT_EQ(idsOf(matchingApps("THUNDER", kDebian)),
            (std::vector<std::string>{"thunderbird", "org.mozilla.Thunderbird"}));
  EXPECT_EQ(idsOf(matchingApps("web", kDebian)), std::vector<std::string>{"org.gnome.Epiphany"});
  // An empty pattern matches every application, so it lists them all.
  EXPECT_EQ(matchingApps("", kDebian).size(), kDebian.size());
}

}  // namespace
}  // namespace tey
