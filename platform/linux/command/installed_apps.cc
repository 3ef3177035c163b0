/*
 * Lists installed applications from an index of desktop files and explains why an ID matches none
 * of them. The index is set up once per object from the environment's data folders and search
 * path, and the methods all query it.
 */
#include "platform/linux/command/installed_apps.h"

#include <unistd.h>

#include "platform/linux/identity/desktop_index.h"
#include "platform/linux/identity/linux_app_identity.h"

namespace tey {

struct InstalledApps::Index {
  Index()
      : desktops([] {
          auto options = LinuxIdentityOptions::fromEnvironment();
          return DesktopIndex(std::move(options.dataDirs), std::move(options.searchPath));
        }()) {}
  mutable DesktopIndex desktops;
};

InstalledApps::InstalledApps() : index_(std::make_unique<Index>()) {}
// Defined here, where Index is complete, because unique_ptr needs the full type to delete it.
InstalledApps::~InstalledApps() = default;

std::vector<InstalledApp> InstalledApps::all() const {
  std::vector<InstalledApp> apps;
  for (auto& [id, name] : index_->desktops.applications()) apps.push_back({id, name});
  return apps;
}

std::string InstalledApps::iconOf(const std::string& id) const {
  const auto entry = index_->desktops.menuEntry(id);
  return entry ? entry->icon : std::string();
}

std::optional<std::string> InstalledApps::whyNotInstalled(const std::string& id) const {
  for (const std::string_view prefix : {"exe:", "appimage:"}) {
    // An ID with a path prefix is judged by whether its file exists; the desktop index is not
    // consulted.
    if (!id.starts_with(prefix)) continue;
    const std::string path = id.substr(prefix.size());
    if (::access(path.c_str(), F_OK) == 0) return std::nullopt;
    return "there is no file " + path;
  }
  if (index_->desktops.hasId(id)) return std::nullopt;
  std::string why = "no installed application has the ID " + id;
  const auto closest = closestApps(id, all());
  for (std::size_t i = 0; i < closest.size(); ++i) {
    // Three suggestions read "; did you mean A, B or C?", two read "A or B", and a single one has
    // no joiner.
    why += i == 0 ? "; did you mean " : i + 1 == closest.size() ? " or " : ", ";
    why += closest[i].id + " (" + closest[i].name + ")";
  }
  if (!closest.empty()) why += "?";
  return why + " (tey-filter-ctl installed lists them; --force blocks it anyway)";
}

std::vector<InstalledRow> InstalledApps::rows() const {
  std::vector<InstalledRow> rows;
  for (auto& [id, name] : index_->desktops.applications()) rows.push_back({id, name, iconOf(id)});
  return rows;
}

}  // namespace tey
