// Name-based UUIDs (version 5, RFC 9562): the same name in the same namespace always gives the
// same UUID, so what is made again from the same names replaces what was made before.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tey {

using Sha1Digest = std::array<std::uint8_t, 20>;
Sha1Digest sha1(std::string_view bytes);

using Uuid = std::array<std::uint8_t, 16>;
// The DNS namespace of RFC 9562, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
inline constexpr Uuid kDnsNamespace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
Uuid nameUuid(const Uuid& space, std::string_view name);
// "886313E1-3B8A-5372-9B90-0C9AEE199E5D": upper case, as configuration profiles write them.
std::string uuidText(const Uuid& uuid);

}  // namespace tey
