#include "companion/app_suggestions.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tey {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The words of an ID or a name, lower case, without the ones every reverse-DNS ID has.
std::vector<std::string> wordsOf(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kCommon = {
      "org", "com", "net", "io", "github", "gitlab", "desktop", "app", "www", "de", "uk", "the"};
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (word.size() >= 2 && std::find(kCommon.begin(), kCommon.end(), word) == kCommon.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (const char c : lower(text)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

}  // namespace

std::vector<InstalledApp> closestApps(std::string_view wanted,
                                      const std::vector<InstalledApp>& installed,
                                      std::size_t count) {
  // A reverse-DNS ID names the application last ("org.mozilla.firefox"); its vendor's words
  // count half. Longer words count more: "esr" says less than "thunderbird".
  const auto dot = wanted.rfind('.');
  const auto vendorWords =
      dot == std::string_view::npos ? std::vector<std::string>{} : wordsOf(wanted.substr(0, dot));
  const auto appWords = wordsOf(dot == std::string_view::npos ? wanted : wanted.substr(dot + 1));
  std::vector<std::pair<std::size_t, const InstalledApp*>> scored;
  for (const auto& app : installed) {
    auto words = wordsOf(app.id);
    const auto nameWords = wordsOf(app.name);
    words.insert(words.end(), nameWords.begin(), nameWords.end());
    std::size_t score = 0;
    const auto add = [&](const std::string& w, std::size_t weight) {
      const std::size_t length = std::min<std::size_t>(w.size(), 10);
      if (std::find(words.begin(), words.end(), w) != words.end()) {
        score += length * weight * 2;
      } else if (w.size() >= 4 && std::any_of(words.begin(), words.end(), [&](const auto& o) {
                   return o.size() >= 4 &&
                          (o.find(w) != std::string::npos || w.find(o) != std::string::npos);
                 })) {
        score += length * weight;
      }
    };
    for (const auto& w : appWords) add(w, 2);
    // The vendor alone names no application.
    if (score == 0) continue;
    for (const auto& w : vendorWords) add(w, 1);
    scored.emplace_back(score, &app);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->id.size() < b.second->id.size();
  });
  // Only those near the best: a shared vendor alone is no suggestion beside a shared name.
  std::vector<InstalledApp> out;
  for (std::size_t i = 0; i < scored.size() && out.size() < count; ++i) {
    if (scored[i].first * 2 > scored.front().first) out.push_back(*scored[i].second);
  }
  return out;
}

std::vector<InstalledApp> matchingApps(std::string_view pattern,
                                       const std::vector<InstalledApp>& installed) {
  const auto wanted = lower(pattern);
  std::vector<InstalledApp> out;
  for (const auto& app : installed) {
    if (lower(app.id).find(wanted) != std::string::npos ||
        lower(app.name).find(wanted) != std::string::npos) {
      out.push_back(app);
    }
  }
  return out;
}

}  // namespace tey
