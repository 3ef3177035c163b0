// Base64 text to bytes, as property lists and trace files carry binary data.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tey {

// Standard alphabet, padding optional. With skipBlanks, spaces, tabs and line breaks between
// digits are ignored (XML property lists wrap their data). Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text,
                                                      bool skipBlanks = false);

}  // namespace tey
