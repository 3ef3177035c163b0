// The outermost application bundle that encloses an executable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tey {

// "/" and the pieces up to the first one longer than ".app" that ends in ".app"; absent for a
// relative path or one outside every bundle. No normalisation besides dropping empty pieces.
std::optional<std::string> appBundlePath(std::string_view executablePath);

// appBundlePath into a caller's string, so a hot path can reuse its capacity. False when absent.
bool appBundlePathInto(std::string_view executablePath, std::string& out);

}  // namespace tey
