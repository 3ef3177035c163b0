/*
 * Decodes base64 in one pass, after trimming the end of the text. Padding comes off the back
 * first, then each digit adds six bits to a group that empties as three bytes at every fourth
 * digit, and a short last group is settled after the loop.
 */
#include "common/base64.h"

namespace tey {

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, bool skipBlanks) {
  const auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (skipBlanks) {
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  }
  std::size_t padding = 0;
  // A third '=' refuses the text; an '=' left before a digit fails in the loop, where digit()
  // gives -1.
  while (!text.empty() && (text.back() == '=' || (skipBlanks && blank(text.back())))) {
    if (text.back() == '=' && ++padding > 2) return std::nullopt;
    text.remove_suffix(1);
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (skipBlanks && blank(c)) continue;
    const int d = digit(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) return std::nullopt;
  // Two digits hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2 spare: "TWE="
  // gives "Ma".
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

}  // namespace tey
