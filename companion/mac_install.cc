#include "companion/mac_install.h"

namespace tey {

namespace {

std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

int installedManaged(const FilterConfigurationFacts& facts, CtlStreams io) {
  io.out << "Installed: the system extension is active. " << capitalised(managedText(facts))
         << ": its blocks are the administrator's, and only the extension is activated here.\n";
  return 0;
}

}  // namespace

int macInstallVerb(MacFilterSystem& system, const MacFilterSystem::Say& say, CtlStreams io) {
  if (const auto active = system.activateExtension(say); !active) {
    return fail(io, active.failure().text());
  }
  const auto found = system.configuration();
  if (!found) return fail(io, found.failure().text());
  // A profile's configuration stands: nothing is saved over it.
  if (const auto& facts = found.value(); facts && isManagedConfiguration(*facts)) {
    return installedManaged(*facts, io);
  }
  const auto saved = system.saveConfiguration();
  if (!saved) return fail(io, saved.failure().text());
  if (const auto& managed = saved->managed) return installedManaged(*managed, io);
  // Without them the system's default rule stands for both, which asks for an administrator
  // as well; the install is not undone for it.
  if (const auto rights = system.defineRights(); !rights) {
    io.err << "tey-filter-ctl: note: " << rights.failure().text()
           << "; ending a block early still asks for an administrator\n";
  }
  io.out << "Installed: the filter is active. Block an application with: tey-filter-ctl block "
            "BUNDLE-ID --for 2h\n";
  return 0;
}

int macUninstallVerb(MacFilterSystem& system, const MacFilterSystem::Say& say, CtlStreams io) {
  const auto removed = system.removeConfiguration();
  if (!removed) return fail(io, removed.failure().text());
  // The extension stays with the profile's configuration it serves.
  if (const auto& managed = removed->managed)
    return fail(io, managedRefusal(*managed, "uninstall"));
  if (const auto inactive = system.deactivateExtension(say); !inactive) {
    return fail(io, inactive.failure().text());
  }
  io.out << "Uninstalled: the filter and its block list are removed.\n";
  return 0;
}

}  // namespace tey
