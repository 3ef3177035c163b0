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

bool isValidAppId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '-') return false;
  for (const unsigned char c : id) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace tey
