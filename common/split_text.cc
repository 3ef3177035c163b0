/*
 * Collects the pieces into a vector; they are views, so the caller's text must outlive them.
 */
#include "common/split_text.h"

namespace tey {

std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  forEachPiece(text, separator, [&](std::string_view piece) {
    pieces.push_back(piece);
    return true;
  });
  return pieces;
}

}  // namespace tey
