// Reading Linux application IDs out of what the kernel and the desktop tools leave behind:
// cgroup paths, systemd unit names, .flatpak-info, AppArmor labels and desktop entries.
// Pure functions on text; nothing here reads a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

// The path of /proc/<pid>/cgroup's unified ("0::") line, else of its "name=systemd" line.
std::optional<std::string_view> cgroupPathOf(std::string_view procCgroup);

// The user unit a cgroup path belongs to, found as systemd finds it: leading slices, then the
// user manager (user@<uid>.service) or a login session, then slices again; the next piece.
std::optional<std::string_view> userUnitOf(std::string_view cgroupPath);

// In a user-<uid>.slice anywhere along the path.
bool inUserSession(std::string_view cgroupPath);
// Run by the system manager (system.slice or init.scope) and in no user session.
bool isSystemService(std::string_view cgroupPath);

// systemd's \xNN escapes undone; anything malformed stays as it is.
std::string unescapeUnitName(std::string_view name);

// app-[<launcher>-]<ID>-<RANDOM>.scope, app-[<launcher>-]<ID>[@<RANDOM>].service and the
// like, as the desktops name the units of launched applications.
struct AppUnit {
  std::string id;        // unescaped
  std::string launcher;  // "gnome", "KDE", "flatpak", ... or ""
  std::string instance;  // the <RANDOM> part, "" for a plain service
};
std::optional<AppUnit> appUnitOf(std::string_view unit);

// snap.<snap>.<app>-<uuid>.scope, snap.<snap>.<app>.<uuid>.scope, snap.<snap>.<app>.service:
// the snap's desktop ID "<snap>_<app>" (an instance key's "_" written as "+"). Hooks have none.
std::optional<std::string> snapIdOfUnit(std::string_view unit);
// An AppArmor label "snap.<snap>.<app> (enforce)" the same way.
std::optional<std::string> snapIdOfAppArmorLabel(std::string_view label);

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

// The programs a shell wrapper script ends in: each "exec PROGRAM ..." command whose program
// is written plainly, as a literal word or one built only of variables the script sets once to
// literal values ("LIBDIR=/usr/lib/$APPNAME"). Paths stay as written; bare names are for the
// caller to look up in PATH. Nothing for text that is not a sh or bash script.
std::vector<std::string> wrapperExecTargets(std::string_view script);

// The script or jar an interpreter runs, from its command line (argv[0] first): the first
// argument that is not an option or an option's value, or java's -jar argument. Nothing when
// it runs code given inline (-c, -e, -m, a main class) or reads standard input.
std::optional<std::string> scriptOfCommandLine(const std::vector<std::string>& argv);

// The parent's pid from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may hold anything).
std::optional<std::int32_t> parentPidOfStat(std::string_view stat);

// The paths in a dpkg file list (/var/lib/dpkg/info/<package>.list), one per line.
std::vector<std::string_view> parseDpkgFileList(std::string_view text);

}  // namespace tey
