// Linux application IDs in what the kernel and systemd leave behind: cgroup paths, unit names,
// snap units and AppArmor labels. Pure functions on text; nothing here reads a file.
#pragma once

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

}  // namespace tey
