#include "ownership/app_bundle_path.h"

#include "common/split_text.h"

namespace tey {

bool appBundlePathInto(std::string_view executablePath, std::string& out) {
  if (!executablePath.starts_with('/')) return false;
  // Where the bundle piece ends; the pieces before it are joined again below.
  std::size_t end = std::string_view::npos;
  forEachPiece(executablePath, '/', [&](std::string_view piece) {
    if (piece.size() > 4 && piece.ends_with(".app")) {
      end = static_cast<std::size_t>(piece.data() + piece.size() - executablePath.data());
      return false;
    }
    return true;
  });
  if (end == std::string_view::npos) return false;
  const std::string_view prefix = executablePath.substr(0, end);
  out.clear();
  if (prefix.find("//") == std::string_view::npos) {
    out.assign(prefix);  // already "/" and pieces joined by "/"
    return true;
  }
  forEachPiece(prefix, '/', [&](std::string_view piece) {
    out.push_back('/');
    out.append(piece);
    return true;
  });
  return true;
}

std::optional<std::string> appBundlePath(std::string_view executablePath) {
  std::string bundle;
  if (!appBundlePathInto(executablePath, bundle)) return std::nullopt;
  return bundle;
}

}  // namespace tey
