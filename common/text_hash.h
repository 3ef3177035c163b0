#pragma once

#include <functional>
#include <string_view>

namespace tey {

// Lets unordered containers keyed by std::string be searched with a string_view, allocation-free.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace tey
