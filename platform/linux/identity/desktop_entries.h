// Linux application IDs in the files desktops and sandboxes write: desktop entries, the names
// menus show, .flatpak-info. Pure functions on text; nothing here reads a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

struct FlatpakInfo {
  std::string appId;
  std::string instanceId;
};
// The [Application] name and [Instance] instance-id of a .flatpak-info; nothing for a runtime
// run on its own, or a file that is not a key file.
std::optional<FlatpakInfo> parseFlatpakInfo(std::string_view text);

struct DesktopEntry {
  std::string tryExec;  // as written, "" when absent
  std::string program;  // Exec's program after env assignments, "" when none can be read
  // The programs of its [Desktop Action ...] groups named in Actions, other than program.
  std::vector<std::string> actionPrograms;
};
// An application's [Desktop Entry]; nothing for other types, hidden entries, entries that
// launch through Flatpak or snap (their program is the launcher, shared by every app) and
// files that are not key files.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text);

// The Name a person picks an application by, and its Icon ("" when none), for an application
// entry that menus show (not hidden, not NoDisplay); Flatpak and snap entries count. Nothing
// otherwise.
struct MenuEntry {
  std::string name;
  std::string icon;
  bool operator==(const MenuEntry&) const = default;
};
std::optional<MenuEntry> menuEntryOf(std::string_view text);

// A desktop file's ID (without ".desktop") from its path below an applications folder:
// "foo/bar.desktop" -> "foo-bar". Nothing for other names.
std::optional<std::string> desktopFileId(std::string_view relativePath);

// Interpreters and launchers run many applications; an entry naming one says nothing about
// which application a running copy is.
bool isSharedProgram(std::string_view program);

}  // namespace tey
