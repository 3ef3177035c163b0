// Whether a remote host text names this machine, a link-local address or a private network.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tey {

// Text only, nothing is resolved. ASCII letters are compared without case.
bool isLocalDestination(std::string_view host);

// A decimal number 0..255 with an optional sign; no number for anything else.
std::optional<std::uint8_t> parseDecimalByte(std::string_view piece);

}  // namespace tey
