#include "destination/local_destination.h"

namespace tey {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered, so literal must already be in lower case.
bool equalsLower(std::string_view text, std::string_view literal) {
  if (text.size() != literal.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != literal[i]) return false;
  }
  return true;
}

bool startsWithLower(std::string_view text, std::string_view literal) {
  return text.size() >= literal.size() && equalsLower(text.substr(0, literal.size()), literal);
}

// Four non-empty pieces between "." characters, each a decimal byte.
bool isLocalIpv4(std::string_view host) {
  int numbers[4] = {};
  int count = 0;
  const std::size_t size = host.size();
  for (std::size_t start = 0; start < size;) {
    std::size_t stop = start;
    while (stop < size && host[stop] != '.') ++stop;
    if (stop > start) {
      const auto value = parseDecimalByte(host.substr(start, stop - start));
      // Testing count before the store below keeps a fifth piece from being written past the
      // array.
      if (!value || count == 4) return false;
      numbers[count++] = *value;
    }
    start = stop + 1;
  }
  if (count != 4) return false;
  const int a = numbers[0];
  const int b = numbers[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

bool isLocalIpv4(std::span<const std::uint8_t, 4> address) {
  const int a = address[0];
  const int b = address[1];
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

// Whether a group written first (in lowercase hex without leading zeros, then a ":") starts
// the text with "fe80:", "fc" or "fd".
bool startsLocal(std::uint32_t group) {
  return group == 0xfe80 || (group >= 0xfc && group <= 0xfd) ||
         (group >= 0xfc0 && group <= 0xfdf) || (group >= 0xfc00 && group <= 0xfdff);
}

// The text rules followed through the way inet_ntop writes an address: the first longest run
// of two or more zero groups becomes "::", and the last four bytes are written as IPv4 after
// six zero groups or after five and "ffff".
bool isLocalIpv6(std::span<const std::uint8_t, 16> address) {
  std::uint32_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (address[2 * i] << 8) | address[2 * i + 1];
  int leadingZeros = 0;
  while (leadingZeros < 8 && groups[leadingZeros] == 0) ++leadingZeros;
  if (leadingZeros < 2) return startsLocal(groups[0]);  // "0:..." starts nothing local
  // The leading run is the one written "::" unless a later run is longer.
  for (int i = leadingZeros; i < 8;) {
    int run = 0;
    while (i + run < 8 && groups[i + run] == 0) ++run;
    if (run > leadingZeros) return false;  // written "0:0:...": nothing local starts so
    i += run + 1;
  }
  if (leadingZeros == 8) return true;                                   // "::"
  if (leadingZeros == 7) return groups[7] == 1;                         // "::1"; "::x" is nothing
  if (leadingZeros == 6) return false;                                  // "::a.b.c.d"
  if (groups[leadingZeros] != 0xffff) return false;                     // "::x:..."
  if (leadingZeros == 5) return isLocalIpv4(address.subspan<12, 4>());  // "::ffff:a.b.c.d"
  // "::ffff:" and the rest, which has no "::" and goes on after its first group.
  return startsLocal(groups[leadingZeros + 1]);
}

}  // namespace

std::optional<std::uint8_t> parseDecimalByte(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  bool negative = false;
  if (piece.front() == '+' || piece.front() == '-') {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
  }
  int value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    // A negative number is built downwards, so "-0" stays 0 and "-1" falls below the range at
    // once.
    value = negative ? value * 10 - (c - '0') : value * 10 + (c - '0');
    // Tested after each digit, so value never goes beyond 2559 and a long run of digits cannot
    // overflow.
    if (value < 0 || value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

bool isLocalDestination(std::string_view host) {
  // Each "::ffff:" prefix hands the rest to the whole test again; a loop instead of a call per
  // prefix, so a long hostile text of repeated prefixes costs no stack.
  constexpr std::string_view kMapped = "::ffff:";
  for (;;) {
    if (equalsLower(host, "localhost") || host == "::1" || host == "::") return true;
    if (startsWithLower(host, "fe80:")) return true;
    const bool hasColon = host.find(':') != std::string_view::npos;
    // The colon is required because ordinary names such as "fdic.gov" begin the same way.
    if ((startsWithLower(host, "fc") || startsWithLower(host, "fd")) && hasColon) return true;
    if (!startsWithLower(host, kMapped)) return isLocalIpv4(host);
    host.remove_prefix(kMapped.size());
  }
}

bool isLocalDestination(AddressFamily family, std::span<const std::uint8_t> address) {
  switch (family) {
    case AddressFamily::ipv4:
      return address.size() == 4 && isLocalIpv4(address.first<4>());
    case AddressFamily::ipv6:
      return address.size() == 16 && isLocalIpv6(address.first<16>());
  }
  return false;
}

}  // namespace tey
