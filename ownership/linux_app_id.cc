/*
 * Works out which application a Linux process or file belongs to, from text the caller has already
 * read. cgroupPathOf's result suits userUnitOf, whose unit name suits appUnitOf and snapIdOfUnit.
 * The key file parsers get identities and programs from Flatpak and desktop entries, and the last
 * group finds the real program behind wrapper scripts and interpreter command lines. An answer
 * that cannot be had is an empty optional or an empty list. Results that are string views point
 * into the argument, so its text must outlive them.
 */
#include "ownership/linux_app_id.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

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

// The size must exceed both ends together, so the middle is never empty and the ends cannot
// overlap: "user@.service" has 13 characters against 5 + 8 and fails.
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

// Owns one GLib key file, so the parsers can return early without cleanup. GLib's error details
// are not asked for: malformed text shows as false from load, a missing group or key as nullopt
// from get.
struct KeyFile {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file{g_key_file_new(), g_key_file_free};
  bool load(std::string_view text) {
    return g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                     nullptr) != FALSE;
  }
  std::optional<std::string> get(const char* group, const char* key) const {
    gchar* value = g_key_file_get_string(file.get(), group, key, nullptr);
    if (value == nullptr) return std::nullopt;
    // GLib hands over a fresh allocation, which has to be copied and then freed.
    std::string out(value);
    g_free(value);
    return out;
  }
  bool has(const char* group, const char* key) const {
    return g_key_file_has_key(file.get(), group, key, nullptr) != FALSE;
  }
};

// Underscores in the snap's name become "+", which leaves the added one as the separator:
// "foo_bar" and "app" give "foo+bar_app".
std::string snapDesktopId(std::string snap, std::string_view app) {
  for (char& c : snap) {
    if (c == '_') c = '+';
  }
  return snap + "_" + std::string(app);
}

}  // namespace

// The "0::" line of cgroup v2 wins wherever it stands; otherwise the first name=systemd line is
// used. "1:name=systemd:/user.slice" loses everything through the first colon, then the 13
// characters of "name=systemd:", which leaves "/user.slice".
std::optional<std::string_view> cgroupPathOf(std::string_view procCgroup) {
  std::optional<std::string_view> named;
  for (const auto line : splitText(procCgroup, '\n')) {
    if (line.starts_with("0::")) return line.substr(3);
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto rest = line.substr(first + 1);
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
  const auto unit = pieces[i];
  const auto dot = unit.rfind('.');
  // The last dot needs text on both sides, so ".scope" and "app." are refused.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == unit.size()) return std::nullopt;
  return unit;
}

bool inUserSession(std::string_view cgroupPath) {
  for (const auto piece : piecesOf(cgroupPath)) {
    // "user-1000.slice" has 15 characters; taking off 5 and 6 leaves the four of "1000".
    if (between(piece, "user-", ".slice") && allDigits(piece.substr(5, piece.size() - 5 - 6))) {
      return true;
    }
  }
  return false;
}

bool isSystemService(std::string_view cgroupPath) {
  // Asked first, so a system.slice nested below a user's slice does not count.
  if (inUserSession(cgroupPath)) return false;
  for (const auto piece : piecesOf(cgroupPath)) {
    if (piece == "system.slice" || piece == "init.scope") return true;
  }
  return false;
}

// Undoes systemd's hex escapes: "\x2d" gives 2 * 16 + 13 = 45, a "-". An incomplete or non-hex
// escape is copied as it stands, and so is "\x00", so that decoding never adds a NUL byte.
std::string unescapeUnitName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        g_ascii_isxdigit(name[i + 2]) && g_ascii_isxdigit(name[i + 3])) {
      const int value = g_ascii_xdigit_value(name[i + 2]) * 16 + g_ascii_xdigit_value(name[i + 3]);
      if (value != 0) {
        out.push_back(static_cast<char>(value));
        // Skips the "x" and both digits; the loop's own step passes the backslash.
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
  // RAW makes positions count bytes, as the substr in match needs. ANCHORED fixes the start, and
  // DOLLAR_ENDONLY stops the pattern's final $ from accepting a trailing newline.
  explicit Pattern(const char* pattern)
      : regex_(g_regex_new(pattern,
                           static_cast<GRegexCompileFlags>(G_REGEX_RAW | G_REGEX_DOLLAR_ENDONLY |
                                                           G_REGEX_ANCHORED | G_REGEX_OPTIMIZE),
                           static_cast<GRegexMatchFlags>(0), nullptr)) {}
  ~Pattern() { g_regex_unref(regex_); }
  // A copy would release the same regex twice.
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
        // Stays -1 when nothing is fetched for the group. Such a group is still pushed, as "", so
        // the numbers of the others do not shift.
        gint start = -1;
        gint end = -1;
        g_match_info_fetch_pos(info, i, &start, &end);
        groups->push_back(start < 0
                              ? std::string()
                              : std::string(text.substr(static_cast<std::size_t>(start),
                                                        static_cast<std::size_t>(end - start))));
      }
    }
    g_match_info_free(info);
    return groups;
  }

 private:
  GRegex* regex_;
};

}  // namespace

// "app-gnome-google-chrome-1234.scope" gives the ID "google-chrome": "gnome" goes to group 1, and
// the lazy group grows past "google" because "chrome-1234" holds a "-" that the last group does
// not accept.
std::optional<AppUnit> appUnitOf(std::string_view unit) {
  // The patterns the desktop portal matches launched applications' units with. <RANDOM> never
  // holds a "-", so the lazy ID still finds an unescaped "google-chrome".
  static const Pattern scope(R"(^app-(?:([A-Za-z0-9]+)-)?(.+?)-([A-Za-z0-9]*)\.scope$)");
  static const Pattern service(
      R"(^app-(?:([A-Za-z0-9]+)-)?(.+?)(?:@([A-Za-z0-9]*)|-(autostart))?\.service$)");
  auto match = scope.match(unit);
  if (!match) match = service.match(unit);
  if (!match) return std::nullopt;
  // Both patterns number these groups alike. The ID is unescaped only after the match, so an
  // escaped "-" inside it is not mistaken for a separator.
  AppUnit found{unescapeUnitName((*match)[2]), (*match)[1], (*match)[3]};
  if (found.id.empty()) return std::nullopt;
  return found;
}

// Unescapes before matching, since the name groups accept no backslash. In
// "snap.firefox.firefox-3c1f.scope" the lazy app group leaves "-3c1f" to the optional suffix, and
// the result is "firefox_firefox".
std::optional<std::string> snapIdOfUnit(std::string_view unit) {
  static const Pattern tag(
      R"(^snap\.([a-z0-9][a-z0-9_+-]*)\.([A-Za-z0-9][A-Za-z0-9-]*?)(?:[-.][0-9a-f-]+)?\.(?:scope|service)$)");
  const auto match = tag.match(unescapeUnitName(unit));
  if (!match || (*match)[2] == "hook") return std::nullopt;
  return snapDesktopId((*match)[1], (*match)[2]);
}

// "snap.firefox.firefox (enforce)" with a trailing newline loses the newline, then the mode, and
// gives "firefox_firefox". No suffix may follow the app name here, unlike in a unit.
std::optional<std::string> snapIdOfAppArmorLabel(std::string_view label) {
  static const Pattern tag(R"(^snap\.([a-z0-9][a-z0-9_+-]*)\.([A-Za-z0-9][A-Za-z0-9-]*)$)");
  while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) label.remove_suffix(1);
  if (const auto mode = label.find(" ("); mode != std::string_view::npos) {
    label = label.substr(0, mode);
  }
  const auto match = tag.match(label);
  if (!match || (*match)[2] == "hook") return std::nullopt;
  return snapDesktopId((*match)[1], (*match)[2]);
}

std::optional<FlatpakInfo> parseFlatpakInfo(std::string_view text) {
  KeyFile keys;
  if (!keys.load(text)) return std::nullopt;
  auto name = keys.get("Application", "name");
  if (!name || name->empty()) return std::nullopt;
  // A missing instance-id becomes "", while a missing or empty name has already refused the file.
  return FlatpakInfo{std::move(*name), keys.get("Instance", "instance-id").value_or("")};
}

namespace {

// Exec's program, after env and its assignments; "" when the line cannot be read.
std::string programOfExec(const std::string& exec) {
  std::string program;
  gchar** argv = nullptr;
  // Splits by shell quoting rules. On failure argv stays null, so there is nothing to free.
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return program;
  std::size_t i = 0;
  // "env -u LANG A=1 /opt/app %U" steps over -u with its value and over A=1, then stops at
  // "/opt/app". Only the bare word "env" starts this, not a path to it.
  if (argv[i] != nullptr && std::string_view(argv[i]) == "env") {
    ++i;
    for (; argv[i] != nullptr; ++i) {
      const std::string_view word = argv[i];
      if (word == "-u" || word == "-C" || word == "--unset" || word == "--chdir") {
        if (argv[i + 1] == nullptr) break;
        ++i;  // their value
      } else if (!word.starts_with('-') && word.find('=') == std::string_view::npos) {
        break;
      }
    }
  }
  if (argv[i] != nullptr) program = argv[i];
  g_strfreev(argv);
  return program;
}

}  // namespace

// Gathers the programs an application entry can start. One source among Exec, TryExec and the
// actions is enough, so an entry without Exec may still be returned. NoDisplay is not looked at
// here, whereas menuEntryOf refuses on it.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  constexpr const char* kGroup = "Desktop Entry";
  KeyFile keys;
  if (!keys.load(text)) return std::nullopt;
  // A missing key compares unequal to the text, so an entry without Type is refused as well.
  if (keys.get(kGroup, "Type") != "Application") return std::nullopt;
  if (keys.get(kGroup, "Hidden") == "true") return std::nullopt;
  // Having either key is enough, whatever its value.
  if (keys.has(kGroup, "X-Flatpak") || keys.has(kGroup, "X-SnapInstanceName")) {
    return std::nullopt;
  }
  DesktopEntry entry;
  entry.tryExec = keys.get(kGroup, "TryExec").value_or("");
  if (const auto exec = keys.get(kGroup, "Exec")) entry.program = programOfExec(*exec);
  // Actions often start the real program where Exec names a wrapper.
  if (const auto actions = keys.get(kGroup, "Actions")) {
    for (const auto action : splitText(*actions, ';')) {
      // Action "new-window" has its keys in the group "Desktop Action new-window".
      const std::string group = "Desktop Action " + std::string(action);
      const auto exec = keys.get(group.c_str(), "Exec");
      if (!exec) continue;
      auto program = programOfExec(*exec);
      // Keeps the list free of empty names, repeats and the main program, in order of first
      // appearance.
      if (!program.empty() && program != entry.program &&
          std::find(entry.actionPrograms.begin(), entry.actionPrograms.end(), program) ==
              entry.actionPrograms.end()) {
        entry.actionPrograms.push_back(std::move(program));
      }
    }
  }
  if (entry.program.empty() && entry.tryExec.empty() && entry.actionPrograms.empty()) {
    return std::nullopt;
  }
  return entry;
}

// Name is read without a locale, so translated variants of the key are not used. A missing Name
// refuses the entry, a missing Icon only leaves "".
std::optional<MenuEntry> menuEntryOf(std::string_view text) {
  constexpr const char* kGroup = "Desktop Entry";
  KeyFile keys;
  if (!keys.load(text) || keys.get(kGroup, "Type") != "Application") return std::nullopt;
  if (keys.get(kGroup, "Hidden") == "true" || keys.get(kGroup, "NoDisplay") == "true") {
    return std::nullopt;
  }
  auto name = keys.get(kGroup, "Name");
  if (!name) return std::nullopt;
  return MenuEntry{std::move(*name), keys.get(kGroup, "Icon").value_or("")};
}

// Joins subdirectories with "-", as the desktop entry standard does: "kde/konsole.desktop" gives
// "kde-konsole", without the suffix. A file named just ".desktop" has no ID.
std::optional<std::string> desktopFileId(std::string_view relativePath) {
  constexpr std::string_view kSuffix = ".desktop";
  if (relativePath.size() <= kSuffix.size() || !relativePath.ends_with(kSuffix)) {
    return std::nullopt;
  }
  relativePath.remove_suffix(kSuffix.size());
  std::string id;
  for (const auto piece : piecesOf(relativePath)) {
    if (piece == "." || piece == "..") return std::nullopt;
    if (!id.empty()) id += '-';
    id += piece;
  }
  if (id.empty()) return std::nullopt;
  return id;
}

// True for shells, interpreters and launchers, which by themselves do not tell which application
// is running. Only the part after the last slash is compared, so "/usr/bin/bash" and "bash" are
// alike.
bool isSharedProgram(std::string_view program) {
  const auto slash = program.rfind('/');
  const auto name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  static constexpr std::array<std::string_view, 20> kShared = {
      "sh",         "bash", "dash", "zsh",     "fish",   "ksh",  "env",
      "perl",       "gjs",  "mono", "flatpak", "snap",   "wine", "xdg-open",
      "gtk-launch", "gio",  "sudo", "pkexec",  "nodejs", "node"};
  for (const auto shared : kShared) {
    if (name == shared) return true;
  }
  // Compared by prefix because these names often carry a version, as in "python3.11".
  for (const std::string_view family : {"python", "electron", "java", "ruby", "wine"}) {
    if (name.starts_with(family)) return true;
  }
  return false;
}

}  // namespace tey

namespace tey {
namespace {

using Variables = std::unordered_map<std::string, std::optional<std::string>>;

// A digit is refused in first place, so "$1" yields no variable name.
bool isNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (!first && c >= '0' && c <= '9');
}

// "$NAME" or "${NAME}" at text[0] == '$', appended to out; false when it is anything else
// ($@, $1, ${X:-y}, $(...)) or a variable the script does not set plainly.
bool expandVariable(std::string_view& text, const Variables& variables, std::string& out) {
  text.remove_prefix(1);
  const bool braced = !text.empty() && text.front() == '{';
  if (braced) text.remove_prefix(1);
  std::size_t n = 0;
  while (n < text.size() && isNameChar(text[n], n == 0)) ++n;
  if (n == 0) return false;
  const std::string name(text.substr(0, n));
  text.remove_prefix(n);
  if (braced) {
    if (text.empty() || text.front() != '}') return false;
    text.remove_prefix(1);
  }
  const auto found = variables.find(name);
  // An empty optional marks a name whose value is not known for certain and is treated like an
  // unset one. By now text has moved past the name, so a caller cannot retry from the "$" after
  // false.
  if (found == variables.end() || !found->second) return false;
  out += *found->second;
  return true;
}

// One shell word from the front of text, quotes removed and plain variables expanded;
// nothing when the word's value cannot be known without running the script.
std::optional<std::string> plainWord(std::string_view& text, const Variables& variables) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::string word;
  // Tells an empty quoted word, which returns "", from no word at all, which returns nothing.
  bool any = false;
  while (!text.empty()) {
    const char c = text.front();
    if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
        c == '#') {
      // The separator stays in text, so the caller can see what follows the word.
      break;
    }
    any = true;
    if (c == '\'') {
      const auto close = text.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      word += text.substr(1, close - 1);
      text.remove_prefix(close + 1);
    } else if (c == '"') {
      text.remove_prefix(1);
      for (;;) {
        if (text.empty()) return std::nullopt;
        const char q = text.front();
        if (q == '"') {
          text.remove_prefix(1);
          break;
        }
        if (q == '`') return std::nullopt;
        if (q == '$') {
          if (!expandVariable(text, variables, word)) return std::nullopt;
          continue;
        }
        if (q == '\\' && text.size() > 1) text.remove_prefix(1);
        word += text.front();
        text.remove_prefix(1);
      }
    } else if (c == '$') {
      if (!expandVariable(text, variables, word)) return std::nullopt;
    } else if (c == '`' || c == '*' || c == '?' || c == '[' || c == '~' || c == '(' || c == ')') {
      // Globs, "~" and subshells get their value from the file system, the environment or a run.
      return std::nullopt;
    } else {
      if (c == '\\' && text.size() > 1) text.remove_prefix(1);
      word += text.front();
      text.remove_prefix(1);
    }
  }
  if (!any) return std::nullopt;
  return word;
}

bool isShellScript(std::string_view script) {
  if (!script.starts_with("#!")) return false;
  // Without a newline find returns npos, and substr cuts the oversized length at the end of the
  // text.
  std::string_view line = script.substr(2, script.find('\n') - 2);
  auto words = splitText(line, ' ');
  if (words.empty()) return false;
  std::string_view interpreter = words.front();
  if (interpreter.ends_with("/env") && words.size() > 1) interpreter = words[1];
  // With no slash, npos + 1 wraps to 0 and the whole word is kept. "#!/usr/bin/env bash" takes its
  // second word and "#!/bin/sh" its last path piece.
  interpreter = interpreter.substr(interpreter.rfind('/') + 1);
  return interpreter == "sh" || interpreter == "bash" || interpreter == "dash";
}

}  // namespace

// Lists what the script's exec lines name, without running it. Lines are taken in order, so an
// exec sees only the assignments above it: DIR=/opt/app, then exec "$DIR/run" "$@", gives
// "/opt/app/run". Branches are not followed, so each arm of an "if" can add a target. A program
// that cannot be worked out is left out, and repeats are dropped.
std::vector<std::string> wrapperExecTargets(std::string_view script) {
  std::vector<std::string> targets;
  if (!isShellScript(script)) return targets;
  Variables variables;
  std::string joined;
  forEachPiece(script, '\n', [&](std::string_view line) {
    if (line.ends_with('\\')) {  // a command continued on the next line
      joined += line.substr(0, line.size() - 1);
      return true;
    }
    joined += line;
    // A view into joined, which must therefore stay unchanged until the clear at the end of the
    // line.
    std::string_view rest = joined;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (const std::string_view keyword : {"export ", "readonly "}) {
      if (rest.starts_with(keyword)) rest.remove_prefix(keyword.size());
    }
    std::size_t name = 0;
    while (name < rest.size() && isNameChar(rest[name], name == 0)) ++name;
    if (name > 0 && name < rest.size() && rest[name] == '=') {
      // NAME=value alone on its line; set twice, or to something computed, it is not plain.
      const std::string key(rest.substr(0, name));
      std::string_view value = rest.substr(name + 1);
      // A bare NAME= sets the empty text, which plainWord would report as no word.
      auto word = value.empty() || value.front() == ' ' ? std::optional<std::string>("")
                                                        : plainWord(value, variables);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (!value.empty() && value.front() != '#') word.reset();  // a command's environment
      const auto [it, added] = variables.try_emplace(key, word);
      // Two branches that assign different values leave the name unknown, while the same value
      // twice keeps it plain. An unknown name never becomes plain again.
      if (!added && it->second != word) it->second.reset();
    } else {
      // An assignment within a longer line (after "&&", in a function's "local") is not
      // plain: whether it happens depends on the run.
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // A name may start only at the front or after one of these characters, so the "dir=" in
        // "--dir=x" is not taken for an assignment.
        if (i > 0 && std::string_view(" \t;&|(").find(rest[i - 1]) == std::string_view::npos) {
          continue;
        }
        std::size_t end = i;
        while (end < rest.size() && isNameChar(rest[end], end == i)) ++end;
        if (end > i && end < rest.size() && rest[end] == '=') {
          // Overwrites a value already known, so later exec lines no longer rely on it.
          variables.insert_or_assign(std::string(rest.substr(i, end - i)), std::nullopt);
        }
      }
    }
    if (rest.starts_with("exec ") || rest.starts_with("exec\t")) {
      rest.remove_prefix(5);
      auto program = plainWord(rest, variables);
      // exec's own options: -a NAME, -c, -l.
      while (program && program->starts_with('-')) {
        // The name after -a is read and dropped: "exec -a editor /opt/run" passes "-a" and
        // "editor" and ends with "/opt/run". When a word is missing or unclear, program becomes
        // empty and the loop stops.
        if (*program == "-a" && !plainWord(rest, variables)) program.reset();
        if (program) program = plainWord(rest, variables);
      }
      if (program && !program->empty() &&
          std::find(targets.begin(), targets.end(), *program) == targets.end()) {
        targets.push_back(std::move(*program));
      }
    }
    joined.clear();
    return true;
  });
  return targets;
}

// Finds the script or jar that an interpreter was told to run. Options are skipped along with
// their values, and inline code, a module, a main class or standard input gives nothing. A name
// that no branch below recognises is read by the shell rules.
std::optional<std::string> scriptOfCommandLine(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return std::nullopt;
  std::string_view name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  const bool java = name.starts_with("java");
  // Per interpreter: the one-letter options that run inline code, those that take a value,
  // and the long options that take one.
  std::string_view inlineCode = "c";
  // Skips the value too: in "bash -eo pipefail run.sh" the "o" ends its cluster, so "pipefail" is
  // passed over and "run.sh" is returned.
  std::string_view withValue = "o";
  std::vector<std::string_view> longWithValue = {"--rcfile", "--init-file"};
  if (name.starts_with("python")) {
    inlineCode = "cm";
    withValue = "WX";
    longWithValue = {"--check-hash-based-pycs"};
  } else if (name.starts_with("perl")) {
    inlineCode = "eE";
    withValue = "";
    longWithValue = {};
  } else if (name.starts_with("ruby")) {
    inlineCode = "e";
    withValue = "IrC";
    longWithValue = {};
  } else if (name == "node" || name == "nodejs") {
    inlineCode = "ep";
    withValue = "r";
    longWithValue = {"--require", "--import", "--loader", "--eval", "--print"};
  } else if (java) {
    longWithValue = {"-cp",           "-classpath",      "--class-path",         "-p",
                     "--module-path", "--add-modules",   "--add-exports",        "--add-opens",
                     "--add-reads",   "--limit-modules", "--upgrade-module-path"};
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Java's options are whole words, so they must not reach the letter-by-letter reading below.
    if (java) {
      if (arg == "-jar") return i + 1 < argv.size() ? std::optional(argv[i + 1]) : std::nullopt;
      if (std::find(longWithValue.begin(), longWithValue.end(), arg) != longWithValue.end()) {
        ++i;
      } else if (!arg.starts_with('-')) {
        return std::nullopt;  // a main class
      }
      continue;
    }
    if (arg == "--") return i + 1 < argv.size() ? std::optional(argv[i + 1]) : std::nullopt;
    if (arg == "--eval" || arg == "--print") return std::nullopt;
    if (arg.starts_with("--")) {
      if (std::find(longWithValue.begin(), longWithValue.end(), arg) != longWithValue.end()) ++i;
      continue;
    }
    if (arg == "-") return std::nullopt;  // standard input
    if (arg.starts_with('-') || arg.starts_with('+')) {
      // Letters may be clustered, so "-lc" is found to run inline code at its second letter. After
      // a letter that takes a value, the rest of the word is that value, as in python's
      // "-Wignore", and is not read as options.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        if (inlineCode.find(arg[k]) != std::string_view::npos) return std::nullopt;
        if (withValue.find(arg[k]) != std::string_view::npos) {
          if (k + 1 == arg.size()) ++i;  // the value is the next argument
          break;
        }
      }
      continue;
    }
    // Returned as written; a relative path is not resolved here.
    return std::string(arg);
  }
  return std::nullopt;
}

std::optional<std::int32_t> parentPidOfStat(std::string_view stat) {
  // The command name stands in parentheses and may itself hold blanks and ")", so fields are
  // counted from the last one: "12 (a) b) S 77" leaves "S 77", where the state comes first and the
  // parent second.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = splitText(stat.substr(close + 1), ' ');
  // Nine digits reach at most 999999999, which fits std::int32_t, so the sum below cannot
  // overflow. A sign fails the digit check.
  if (fields.size() < 2 || !allDigits(fields[1]) || fields[1].size() > 9) return std::nullopt;
  std::int32_t pid = 0;
  for (const char c : fields[1]) pid = pid * 10 + (c - '0');
  return pid;
}

std::vector<std::string_view> parseDpkgFileList(std::string_view text) {
  std::vector<std::string_view> paths;
  forEachPiece(text, '\n', [&](std::string_view line) {
    // Lines that do not begin with "/" are not paths, and "/." is only the root directory's own
    // entry.
    if (line.starts_with('/') && line != "/.") paths.push_back(line);
    return true;
  });
  return paths;
}

}  // namespace tey
