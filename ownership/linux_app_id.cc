#include "ownership/linux_app_id.h"

#include <glib.h>

#include <array>
#include <memory>
#include <regex>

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

struct KeyFile {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file{g_key_file_new(), g_key_file_free};
  bool load(std::string_view text) {
    return g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                     nullptr) != FALSE;
  }
  std::optional<std::string> get(const char* group, const char* key) const {
    gchar* value = g_key_file_get_string(file.get(), group, key, nullptr);
    if (value == nullptr) return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
  }
  bool has(const char* group, const char* key) const {
    return g_key_file_has_key(file.get(), group, key, nullptr) != FALSE;
  }
};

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
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        g_ascii_isxdigit(name[i + 2]) && g_ascii_isxdigit(name[i + 3])) {
      const int value = g_ascii_xdigit_value(name[i + 2]) * 16 + g_ascii_xdigit_value(name[i + 3]);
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

std::optional<AppUnit> appUnitOf(std::string_view unit) {
  // The patterns the desktop portal matches launched applications' units with. <RANDOM> never
  // holds a "-", so the lazy ID still finds an unescaped "google-chrome".
  static const std::regex scope(R"(^app-(?:([A-Za-z0-9]+)-)?(.+?)-([A-Za-z0-9]*)\.scope$)");
  static const std::regex service(
      R"(^app-(?:([A-Za-z0-9]+)-)?(.+?)(?:@([A-Za-z0-9]*)|-(autostart))?\.service$)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(unit.begin(), unit.end(), match, scope) &&
      !std::regex_match(unit.begin(), unit.end(), match, service)) {
    return std::nullopt;
  }
  AppUnit found{unescapeUnitName(match.str(2)), match.str(1), match.str(3)};
  if (found.id.empty()) return std::nullopt;
  return found;
}

std::optional<std::string> snapIdOfUnit(std::string_view unit) {
  static const std::regex tag(
      R"(^snap\.([a-z0-9][a-z0-9_+-]*)\.([A-Za-z0-9][A-Za-z0-9-]*?)(?:[-.][0-9a-f-]+)?\.(?:scope|service)$)");
  const std::string name = unescapeUnitName(unit);
  std::smatch match;
  if (!std::regex_match(name, match, tag) || match.str(2) == "hook") return std::nullopt;
  return snapDesktopId(match.str(1), match.str(2));
}

std::optional<std::string> snapIdOfAppArmorLabel(std::string_view label) {
  static const std::regex tag(R"(^snap\.([a-z0-9][a-z0-9_+-]*)\.([A-Za-z0-9][A-Za-z0-9-]*)$)");
  while (!label.empty() && (label.back() == '\n' || label.back() == '\0')) label.remove_suffix(1);
  if (const auto mode = label.find(" ("); mode != std::string_view::npos) {
    label = label.substr(0, mode);
  }
  const std::string name(label);
  std::smatch match;
  if (!std::regex_match(name, match, tag) || match.str(2) == "hook") return std::nullopt;
  return snapDesktopId(match.str(1), match.str(2));
}

std::optional<FlatpakInfo> parseFlatpakInfo(std::string_view text) {
  KeyFile keys;
  if (!keys.load(text)) return std::nullopt;
  auto name = keys.get("Application", "name");
  if (!name || name->empty()) return std::nullopt;
  return FlatpakInfo{std::move(*name), keys.get("Instance", "instance-id").value_or("")};
}

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  constexpr const char* kGroup = "Desktop Entry";
  KeyFile keys;
  if (!keys.load(text)) return std::nullopt;
  if (keys.get(kGroup, "Type") != "Application") return std::nullopt;
  if (keys.get(kGroup, "Hidden") == "true") return std::nullopt;
  if (keys.has(kGroup, "X-Flatpak") || keys.has(kGroup, "X-SnapInstanceName")) {
    return std::nullopt;
  }
  DesktopEntry entry;
  entry.tryExec = keys.get(kGroup, "TryExec").value_or("");
  if (const auto exec = keys.get(kGroup, "Exec")) {
    gchar** argv = nullptr;
    if (g_shell_parse_argv(exec->c_str(), nullptr, &argv, nullptr)) {
      std::size_t i = 0;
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
      if (argv[i] != nullptr) entry.program = argv[i];
      g_strfreev(argv);
    }
  }
  if (entry.program.empty() && entry.tryExec.empty()) return std::nullopt;
  return entry;
}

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
  for (const std::string_view family : {"python", "electron", "java", "ruby", "wine"}) {
    if (name.starts_with(family)) return true;
  }
  return false;
}

}  // namespace tey
