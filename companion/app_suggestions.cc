/*
 * Finds installed applications or names for text that matched none exactly, by comparing
 * lower-case words and counting typing slips. editDistance counts the slips, looksMistyped decides
 * whether they are few enough for the length, and nearestNames and closestApps build on that
 * answer. closestApps also splits IDs and names into words, scores each application and keeps
 * those near the best score, while matchingApps is a plain substring search. Nothing is kept
 * between calls: the results are copies.
 */
#include "companion/app_suggestions.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tey {
std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> programFileNameOf(std::string_view id) {
  // Only IDs with one of these prefixes hold a path. A path without a slash, or ending in one, has
  // no file name: "exe:/usr/bin/wget" gives "wget", "exe:/usr/bin/" gives nothing.
  for (const std::string_view prefix : {"exe:", "appimage:"}) {
    if (!id.starts_with(prefix)) continue;
    const auto slash = id.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == id.size()) return std::nullopt;
    return std::string(id.substr(slash + 1));
  }
  return std::nullopt;
}

namespace {

// The words of an ID or a name, lower case, without the ones every reverse-DNS ID has.
std::vector<std::string> wordsOf(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kCommon = {
      "org", "com", "net", "io", "github", "gitlab", "desktop", "app", "www", "de", "uk", "the"};
  std::vector<std::string> words;
  std::string word;
  // Ends the current word. Single letters and the common words are dropped, so
  // "org.mozilla.firefox" leaves "mozilla" and "firefox".
  const auto flush = [&] {
    if (word.size() >= 2 && std::find(kCommon.begin(), kCommon.end(), word) == kCommon.end()) {
      words.push_back(word);
    }
    word.clear();
  };
  for (const char c : lowerCase(text)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word += c;
    } else {
      flush();
    }
  }
  // The last word has no separator after it to end it.
  flush();
  return words;
}

}  // namespace

std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: the one before the last, the last, and this one.
  std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      // Two swapped neighbours cost one slip, counted from two rows up: "ab" to "ba" takes
      // before[0] + 1 = 1 instead of 2. Asking for i > 1 also keeps before unread until it holds a
      // real row.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // The oldest buffer comes back as row; the next pass overwrites all its cells before they are
    // read.
    before.swap(last);
    last.swap(row);
  }
  return last[b.size()];
}

bool looksMistyped(std::string_view typed, std::string_view meant) {
  const auto a = lowerCase(typed);
  const auto b = lowerCase(meant);
  if (a == b || a.size() < 4) return false;
  // The limit follows the typed length alone, so the order of the arguments matters: 7 letters
  // typed for 8 allow one slip, 8 typed for 7 allow two.
  const std::size_t allowed = a.size() >= 8 ? 2 : 1;
  // The distance is never smaller than the difference in length, so a wide gap settles the answer
  // without filling the table.
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  return gap <= allowed && editDistance(a, b) <= allowed;
}

std::vector<std::string> nearestNames(std::string_view typed,
                                      const std::vector<std::string>& candidates) {
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const auto& candidate : candidates) {
    if (looksMistyped(typed, candidate)) {
      near.emplace_back(editDistance(lowerCase(typed), lowerCase(candidate)), candidate);
    }
  }
  std::sort(near.begin(), near.end());
  std::vector<std::string> out;
  for (const auto& [distance, name] : near) {
    // After the sort the front has the smallest distance, and equal distances stand in order of
    // name.
    if (distance == near.front().first) out.push_back(name);
  }
  return out;
}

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
      // Letters past the tenth add nothing. For "org.mozilla.firefox", an exact "firefox" scores 7
      // * 2 * 2 = 28 and an exact "mozilla" 7 * 1 * 2 = 14; a near match scores half.
      const std::size_t length = std::min<std::size_t>(w.size(), 10);
      if (std::find(words.begin(), words.end(), w) != words.end()) {
        score += length * weight * 2;
      } else if (w.size() >= 4 && std::any_of(words.begin(), words.end(), [&](const auto& o) {
                   // Both words need four letters here, so a short one such as "esr" counts only
                   // when it is equal.
                   return o.size() >= 4 && (o.find(w) != std::string::npos ||
                                            w.find(o) != std::string::npos || looksMistyped(w, o));
                 })) {
        score += length * weight;
      }
    };
    // The whole ID mistyped is the strongest sign of all.
    if (looksMistyped(wanted, app.id)) score += 100;
    for (const auto& w : appWords) add(w, 2);
    // The vendor alone names no application.
    if (score == 0) continue;
    for (const auto& w : vendorWords) add(w, 1);
    scored.emplace_back(score, &app);
  }
  // Equal scores put the shorter ID first, and equal lengths keep the order of the installed list.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->id.size() < b.second->id.size();
  });
  // Only those near the best: a shared vendor alone is no suggestion beside a shared name.
  std::vector<InstalledApp> out;
  for (std::size_t i = 0; i < scored.size() && out.size() < count; ++i) {
    // Strictly more than half the best score is needed: beside a best of 28, 15 stays and 14 is
    // dropped.
    if (scored[i].first * 2 > scored.front().first) out.push_back(*scored[i].second);
  }
  return out;
}

std::vector<InstalledApp> matchingApps(std::string_view pattern,
                                       const std::vector<InstalledApp>& installed) {
  const auto wanted = lowerCase(pattern);
  std::vector<InstalledApp> out;
  for (const auto& app : installed) {
    if (lowerCase(app.id).find(wanted) != std::string::npos ||
        lowerCase(app.name).find(wanted) != std::string::npos) {
      out.push_back(app);
    }
  }
  return out;
}

}  // namespace tey
