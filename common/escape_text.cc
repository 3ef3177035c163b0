/*
 * Turns arbitrary bytes into text that stays on one line. appendEscaped walks the input and copies
 * each run that needs no escape in one append; utf8Length decides which bytes from 0x80 up form a
 * valid sequence, and appendHex writes out the others.
 */
#include "common/escape_text.h"

namespace tey {
namespace {

void appendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t n = 0;
  // These bounds hold for the second byte only. Raising low refuses overlong forms, and 0x8F after
  // 0xF4 stops at U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise pass the end of a cut-off sequence.
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t clean = 0;  // text[clean, i) needs no escape
  std::size_t i = 0;
  // Call before appending an escape and before moving i; clean then restarts just past the escaped
  // bytes.
  const auto flush = [&] { out.append(text.data() + clean, i - clean); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8Length(text, i);
      // U+0080 to U+009F are the bytes C2 80 to C2 9F. Testing n first ensures that text[i + 1]
      // exists.
      const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (n != 0 && !c1) {
        i += n;
        continue;
      }
      flush();
      // An invalid lead gives up one byte, so the byte after it is judged afresh.
      const std::size_t bad = c1 ? 2 : 1;
      for (std::size_t k = 0; k < bad; ++k) appendHex(out, static_cast<unsigned char>(text[i + k]));
      i += bad;
      clean = i;
      continue;
    }
    flush();
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        appendHex(out, c);
    }
    clean = ++i;
  }
  flush();
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

}  // namespace tey
