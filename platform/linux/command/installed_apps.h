// The applications installed on this machine, as a person picks one to block: desktop files
// (Flatpak and snap exports among them), with their names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companion/app_suggestions.h"
#include "companion/companion_verbs.h"

namespace tey {

// Thread-compatible: one per command.
class InstalledApps {
 public:
  InstalledApps();
  ~InstalledApps();
  // Why no installed application carries the ID, with the closest ones; nothing when one does.
  std::optional<std::string> whyNotInstalled(const std::string& id) const;
  std::vector<InstalledApp> all() const;
  // Each with its icon, as the installed verb lists them.
  std::vector<InstalledRow> rows() const;
  // The desktop file's Icon: a theme's icon name or a file's path; "" when none.
  std::string iconOf(const std::string& id) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

}  // namespace tey
