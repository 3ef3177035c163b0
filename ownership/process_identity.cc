/*
 * Turns an ID's source into text for people and decides whether a string can serve as an ID. The
 * text adds the ancestor's pid only for an inherited ID, since from has no meaning for other
 * sources.
 */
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
    case IdSource::wrapper:
      return "wrapper";
    case IdSource::package:
      return "package";
    case IdSource::script:
      return "script";
    case IdSource::parent:
      return "parent";
    case IdSource::copy:
      return "copy";
    case IdSource::loader:
      return "loader";
    case IdSource::appImage:
      return "appimage";
    case IdSource::bundle:
      return "bundle";
    case IdSource::executable:
      return "executable";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

std::string idSourceText(const AppId& app) {
  std::string text(idSourceName(app.source));
  if (app.source == IdSource::parent) {
    text += ':';
    text += std::to_string(app.from);
  }
  return text;
}

bool isValidAppId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '-') return false;
  // Unsigned matters: where char is signed, byte 0xC3 would be -61, fall below 0x20 and get UTF-8
  // names rejected.
  for (const unsigned char c : id) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace tey
