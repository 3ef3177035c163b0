#include "ownership/process_identity.h"

namespace tey {

std::string_view idSourceName(IdSource source) {
  switch (source) {
    case IdSource::flatpak:
      return "flatpak";
    case IdSource::snap:
      return "snap";
    case IdSource::appUnit:
      return "app-unit";
    case IdSource::desktopFile:
      return "desktop-file";
    case IdSource::appImage:
      return "appimage";
    case IdSource::bundle:
      return "bundle";
    case IdSource::executable:
      return "executable";
  }
  return "unknown";
}

}  // namespace tey
