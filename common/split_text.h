// Splitting text at a one-character separator, with empty pieces dropped.
#pragma once

#include <string_view>
#include <vector>

namespace tey {

// Calls visit(piece) for each non-empty piece in order; stops early when visit returns false.
// Allocates nothing, so hot paths use it directly.
template <class Visit>
void forEachPiece(std::string_view text, char separator, Visit&& visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && !visit(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::vector<std::string_view> splitText(std::string_view text, char separator);

}  // namespace tey
