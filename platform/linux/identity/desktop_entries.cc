/*
 * Reads the text of desktop entries and of .flatpak-info through GLib's key file parser, and
 * judges program names. Each parser loads the text into a KeyFile of its own, tests the keys that
 * rule an entry out, and gives nothing at the first that fails. Exec lines pass through
 * programOfExec, which splits them as a shell would and leaves the program as written: resolving
 * it to a path is the caller's work. The functions share no state, so they may be called in any
 * order.
 */
#include "platform/linux/identity/desktop_entries.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/split_text.h"
#include "platform/linux/identity/command_lines.h"

namespace tey {
namespace {

struct KeyFile {
  // The deleter frees the GKeyFile with the struct, so the parsers can return early anywhere.
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file{g_key_file_new(), g_key_file_free};
  bool load(std::string_view text) {
    return g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                     nullptr) != FALSE;
  }
  std::optional<std::string> get(const char* group, const char* key) const {
    // GLib hands over an allocated copy with escapes decoded, to be released with g_free. Null
    // stands for a missing group, a missing key and a value it cannot decode alike.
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

}  // namespace

std::optional<FlatpakInfo> parseFlatpakInfo(std::string_view text) {
  KeyFile keys;
  if (!keys.load(text)) return std::nullopt;
  auto name = keys.get("Application", "name");
  if (!name || name->empty()) return std::nullopt;
  return FlatpakInfo{std::move(*name), keys.get("Instance", "instance-id").value_or("")};
}

namespace {

// Exec's program, after env and its assignments; "" when the line cannot be read.
std::string programOfExec(const std::string& exec) {
  // For "env LANG=C -u FOO app %U" the index passes LANG=C, skips -u with its value FOO, and stops
  // at app. Without env, the first word is the program, whatever it holds.
  std::string program;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &argv, nullptr)) return program;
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
  if (argv[i] != nullptr) program = argv[i];
  g_strfreev(argv);
  return program;
}

}  // namespace

std::optional<DesktopEntry> parseDesktopEntry(std::string_view text) {
  constexpr const char* kGroup = "Desktop Entry";
  KeyFile keys;
  if (!keys.load(text)) return std::nullopt;
  // A missing key is an empty optional, which equals no string: an entry without Type is refused
  // here, while one without Hidden passes the next test.
  if (keys.get(kGroup, "Type") != "Application") return std::nullopt;
  if (keys.get(kGroup, "Hidden") == "true") return std::nullopt;
  // The key's presence is enough; its value is not read.
  if (keys.has(kGroup, "X-Flatpak") || keys.has(kGroup, "X-SnapInstanceName")) {
    return std::nullopt;
  }
  DesktopEntry entry;
  entry.tryExec = keys.get(kGroup, "TryExec").value_or("");
  if (const auto exec = keys.get(kGroup, "Exec")) entry.program = programOfExec(*exec);
  // Actions often start the real program where Exec names a wrapper.
  if (const auto actions = keys.get(kGroup, "Actions")) {
    // "Actions=new;private" leads to the groups "Desktop Action new" and "Desktop Action private".
    // An action whose group or Exec is missing is passed over, and the entry still stands.
    for (const auto action : splitText(*actions, ';')) {
      const std::string group = "Desktop Action " + std::string(action);
      const auto exec = keys.get(group.c_str(), "Exec");
      if (!exec) continue;
      auto program = programOfExec(*exec);
      // Two actions that start the same program add it once, and one that starts Exec's own
      // program adds nothing.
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

std::optional<MenuEntry> menuEntryOf(std::string_view text) {
  constexpr const char* kGroup = "Desktop Entry";
  KeyFile keys;
  if (!keys.load(text) || keys.get(kGroup, "Type") != "Application") return std::nullopt;
  // NoDisplay matters here but not in parseDesktopEntry: an entry kept out of menus still ties its
  // program to its ID.
  if (keys.get(kGroup, "Hidden") == "true" || keys.get(kGroup, "NoDisplay") == "true") {
    return std::nullopt;
  }
  auto name = keys.get(kGroup, "Name");
  if (!name) return std::nullopt;
  return MenuEntry{std::move(*name), keys.get(kGroup, "Icon").value_or("")};
}

std::optional<std::string> desktopFileId(std::string_view relativePath) {
  constexpr std::string_view kSuffix = ".desktop";
  // With "<=", a file named just ".desktop" is refused, as it would leave an empty ID.
  if (relativePath.size() <= kSuffix.size() || !relativePath.ends_with(kSuffix)) {
    return std::nullopt;
  }
  relativePath.remove_suffix(kSuffix.size());
  std::string id;
  for (const auto piece : splitText(relativePath, '/')) {
    if (piece == "." || piece == "..") return std::nullopt;
    if (!id.empty()) id += '-';
    id += piece;
  }
  // A path such as "/.desktop" passes the length test but has no piece to make an ID of.
  if (id.empty()) return std::nullopt;
  return id;
}

bool isSharedProgram(std::string_view program) {
  const auto slash = program.rfind('/');
  // Judged by the last part of the path, so "python3" and "/usr/bin/python3" get the same answer.
  const auto name = slash == std::string_view::npos ? program : program.substr(slash + 1);
  static constexpr std::array<std::string_view, 20> kShared = {
      "sh",         "bash", "dash", "zsh",     "fish",   "ksh",  "env",
      "perl",       "gjs",  "mono", "flatpak", "snap",   "wine", "xdg-open",
      "gtk-launch", "gio",  "sudo", "pkexec",  "nodejs", "node"};
  // Whole names are compared here, so "sh" does not catch "shotwell"; the families below match by
  // prefix, for names such as "python3.11" or "wine64".
  for (const auto shared : kShared) {
    if (name == shared) return true;
  }
  if (isInterpreterName(name)) return true;  // perl5.36.0, nodejs18
  for (const std::string_view family : {"python", "electron", "java", "ruby", "wine"}) {
    if (name.starts_with(family)) return true;
  }
  return false;
}

}  // namespace tey
