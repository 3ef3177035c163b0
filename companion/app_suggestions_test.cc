#include "companion/app_suggestions.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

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
  };
  for (const auto& c : cases)
    EXPECT_EQ(idsOf(closestApps(c.wanted, kDebian)), c.suggested) << c.wanted;
  EXPECT_EQ(closestApps("thunderbird", kDebian, 1).size(), 1u);
}

TEST(AppSuggestions, InstalledByPattern) {
  EXPECT_EQ(idsOf(matchingApps("THUNDER", kDebian)),
            (std::vector<std::string>{"thunderbird", "org.mozilla.Thunderbird"}));
  EXPECT_EQ(idsOf(matchingApps("web", kDebian)), std::vector<std::string>{"org.gnome.Epiphany"});
  EXPECT_EQ(matchingApps("", kDebian).size(), kDebian.size());
}

}  // namespace
}  // namespace tey
