// Whether a remote host text names this machine, a link-local address or a private network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tey {

// Text only, nothing is resolved. ASCII letters are compared without case.
bool isLocalDestination(std::string_view host);

enum class AddressFamily : std::uint8_t { ipv4, ipv6 };

// The same test on an address's bytes, in network order (4 for IPv4, 16 for IPv6; any other
// length is not local): the answer the text test gives for the address written the way the
// system's inet_ntop writes it, without writing it.
bool isLocalDestination(AddressFamily family, std::span<const std::uint8_t> address);

// A decimal number 0..255 with an optional sign; no number for anything else.
std::optional<std::uint8_t> parseDecimalByte(std::string_view piece);

}  // namespace tey
