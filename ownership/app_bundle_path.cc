#include "ownership/app_bundle_path.h"

#include "common/split_text.h"

namespace tey {

bool appBundlePathInto(std::string_view executablePath, std::string& out) {
  if (!executablePath.starts_with('/')) return false;
  // One pass over the characters: pieces are short, so a search call per piece costs more.
  const std::size_t size = executablePath.size();
  std::size_t end = std::string_view::npos;  // where the bundle piece ends
  for (std::size_t start = 0; start < size;) {
    while (start < size && executablePath[start] == '/') ++start;
    std::size_t stop = start;
    while (stop < size && executablePath[stop] != '/') ++stop;
    const std::string_view piece = executablePath.substr(start, stop - start);
    if (piece.size() > 4 && piece.ends_with(".app")) {
      end = stop;
      break;
    }
    start = stop;
  }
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
