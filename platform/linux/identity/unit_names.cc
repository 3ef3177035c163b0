/*
 * Turns cgroup text, unit names and AppArmor labels into application IDs by matching text alone. A
 * caller can go from the contents of a cgroup file to its path, from the path to the user unit,
 * and from the unit to a desktop application or a snap. Input that does not fit a step yields
 * nullopt or false. The returned views point into the caller's text, which must outlive them.
 */
#include "platform/linux/identity/unit_names.h"

#include <glib.h>

#include <memory>

#include "common/split_text.h"

namespace tey {
namespace {

std::vector<std::string_view> piecesOf(std::string_view path) { return splitText(path, '/'); }

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The size test is strict, so something must stand between prefix and suffix: "user@.service"
// fails, and the two can't overlap.
bool between(std::string_view piece, std::string_view prefix, std::string_view suffix) {
  return piece.size() > prefix.size() + suffix.size() && piece.starts_with(prefix) &&
         piece.ends_with(suffix);
}

bool isUserManager(std::string_view piece) {
  return (between(piece, "user@", ".service") &&
          allDigits(piece.substr(5, piece.size() - 5 - 8))) ||
         between(piece, "capsule@", ".service");
}

bool isSlice(std::string_view piece) { return piece.ends_with(".slice"); }

// The "_" joins snap and app in the result, so one inside the snap's name has to change: "foo_bar"
// and "app" give "foo+bar_app".
std::string snapDesktopId(std::string snap, std::string_view app) {
  for (char& c : snap) {
    if (c == '_') c = '+';
  }
  return snap + "_" + std::string(app);
}

}  // namespace

std::optional<std::string_view> cgroupPathOf(std::string_view procCgroup) {
  std::optional<std::string_view> named;
  for (const auto line : splitText(procCgroup, '\n')) {
    // The unified line wins at once, even after a named one; the named path is kept only as a
    // fallback until the end.
    if (line.starts_with("0::")) return line.substr(3);
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto rest = line.substr(first + 1);
    // 13 is the length of "name=systemd:".
    if (rest.starts_with("name=systemd:") && !named) named = rest.substr(13);
  }
  return named;
}

std::optional<std::string_view> userUnitOf(std::string_view cgroupPath) {
  const auto pieces = piecesOf(cgroupPath);
  std::size_t i = 0;
  while (i < pieces.size() && isSlice(pieces[i])) ++i;
  if (i == pieces.size()) return std::nullopt;
  if (isUserManager(pieces[i])) {
    ++i;
  } else if (between(pieces[i], "session-", ".scope")) {
    ++i;
  } else {
    return std::nullopt;
  }
  while (i < pieces.size() && isSlice(pieces[i])) ++i;
  if (i == pieces.size()) return std::nullopt;
  // Pieces after this one are groups the unit made for itself and are ignored.
  const auto unit = pieces[i];
  const auto dot = unit.rfind('.');
  // Needs text on both sides of the last dot, so ".scope" and "a." are no units.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == unit.size()) return std::nullopt;
  return unit;
}

bool inUserSession(std::string_view cgroupPath) {
  for (const auto piece : piecesOf(cgroupPath)) {
    if (between(piece, "user-", ".slice") && allDigits(piece.substr(5, piece.size() - 5 - 6))) {
      return true;
    }
  }
  return false;
}

bool isSystemService(std::string_view cgroupPath) {
  // Must come first: a user manager can have a system.slice of its own, and a unit in it still
  // belongs to the session.
  if (inUserSession(cgroupPath)) return false;
  for (const auto piece : piecesOf(cgroupPath)) {
    if (piece == "system.slice" || piece == "init.scope") return true;
  }
  return false;
}

std::string unescapeUnitName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The bound makes sure both hex digits exist. "\x2d" gives 2 * 16 + 13 = 45, a "-", and i then
    // skips the rest of the escape.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        g_ascii_isxdigit(name[i + 2]) && g_ascii_isxdigit(name[i + 3])) {
      const int value = g_ascii_xdigit_value(name[i + 2]) * 16 + g_ascii_xdigit_value(name[i + 3]);
      // "\x00" stays as written, so decoding never puts a NUL into the name.
      if (value != 0) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

namespace {

// A compiled pattern (GLib's PCRE), matched against the whole text as bytes. Immutable after
// construction, so one static instance serves every thread.
class Pattern {
 public:
  // Raw mode works on bytes, so names that are not valid UTF-8 can match and match positions index
  // the text directly. With the end-only dollar, a trailing newline is not overlooked.
  explicit Pattern(const char* pattern)
      : regex_(g_regex_new(pattern,
                           static_cast<GRegexCompileFlags>(G_REGEX_RAW | G_REGEX_DOLLAR_ENDONLY |
                                                           G_REGEX_ANCHORED | G_REGEX_OPTIMIZE),
                           static_cast<GRegexMatchFlags>(0), nullptr)) {}
  ~Pattern() { g_regex_unref(regex_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Group 0 and each group in order ("" for one that took no part), when the whole text matches.
  std::optional<std::vector<std::string>> match(std::string_view text) const {
    GMatchInfo* info = nullptr;
    const bool matched =
        g_regex_match_full(regex_, text.data(), static_cast<gssize>(text.size()), 0,
                           static_cast<GRegexMatchFlags>(0), &info, nullptr) != FALSE;
    std::optional<std::vector<std::string>> groups;
    if (matched) {
      groups.emplace();
      const int count = g_regex_get_capture_count(regex_);
      for (int i = 0; i <= count; ++i) {
        // A group that took no part leaves start at -1 and becomes "" below.
        gint start = -1;
        gint end = -1;
        g_match_info_fetch_pos(info, i, &start, &end);
        groups->push_back(start < 0
                              ? std::string()
                              : std::string(text.substr(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start))));
      }
    }
    // GLib may fill the match info even without a match, so it is freed on both paths.
    g_match_info_free(info);
    return groups;
  }

 private:
  GRegex* regex_;
};

}  // namespace

std::optional<AppUnit> appUnitOf(std::string_view unit) {
  // The patterns the desktop portal matches launched applications' units with. <RANDOM> never
  // holds a "-", so the lazy ID still finds an unescaped "google-chrome".
  static const Pattern scope(R"(^app-(?:([A-Za-z0-9]+)-)?(.+?)-([A-Za-z0-9]*)\.scope$)");
  static const Pattern service(
      R"(^app-(?:([A-Za-z0-9]+)-)?(.+?)(?:@([A-Za-z0-9]*)|-(autostart))?\.service$)");
  // In "app-firefox-jcfppqx.scope" the launcher group first takes "firefox", but then no dash is
  // left to end the ID, so matching backs off: no launcher, ID "firefox", instance "jcfppqx".
  auto match = scope.match(unit);
  if (!match) match = service.match(unit);
  if (!match) return std::nullopt;
  // Unescaping waits until the groups are split; an escaped dash turned into "-" earlier could
  // pass for a separator.
  AppUnit found{unescapeUnitName((*match)[2]), (*match)[1], (*match)[3]};
  if (found.id.empty()) return std::nullopt;
  return found;
}

std::optional<std::string> snapIdOfUnit(std::string_view unit) {
  static const Pattern tag(
      R"(^snap\.([a-z0-9][a-z0-9_+-]*)\.([A-Za-z0-9][A-Za-z0-9-]*?)(?:[-.][0-9a-f-]+)?\.(?:scope|service)$)");
  // Here unescaping comes first, because the pattern has no place for a backslash: "foo\x2bbar"
  // must already read "foo+bar".
  const auto match = tag.match(unescapeUnitName(unit));
  // The pattern alone does not keep hooks out: in "snap.firefox.hook.add-2a6b3c4d.scope" the text
  // "add-2a6b3c4d" passes as a hex suffix and "hook" as the app.
  if (!match || (*match)[2] == "hook") return std::nullopt;
  return snapDesktopId((*match)[1], (*match)[2]);
}

std::optional<std::string> snapIdOfAppArmorLabel(std::string_view label) {
  static const Pattern tag(R"(^snap\.([a-z0-9][a-z0-9_+-]*)\.([A-Za-z0-9][A-Za-z0-9-]*)$)");
  while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) label.remove_suffix(1);
  // Cuts the mode, as in " (enforce)", since the pattern must reach the end of the label.
  if (const auto mode = label.find(" ("); mode != std::string_view::npos) {
    label = label.substr(0, mode);
  }
  const auto match = tag.match(label);
  if (!match || (*match)[2] == "hook") return std::nullopt;
  return snapDesktopId((*match)[1], (*match)[2]);
}

}  // namespace tey
