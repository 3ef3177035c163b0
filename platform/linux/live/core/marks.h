// Connection marks: what was decided for a connection, in bits no one else here uses. The
// decision core writes them; the firewall rules and the kernel programs act on them.
#pragma once

#include <cstdint>

namespace tey {

inline constexpr std::uint32_t kMarkMask = 0x00f00000;
inline constexpr std::uint32_t kMarkAllow = 0x00100000;
inline constexpr std::uint32_t kMarkDrop = 0x00200000;
inline constexpr std::uint32_t kMarkWatch = 0x00300000;
// Datagrams the kernel allowed at their sender's socket, never queued: the connection passes
// them, and the other direction's, but not another socket's that takes the same ends.
inline constexpr std::uint32_t kMarkSent = 0x00500000;
// Set in the allow and the watch mark: such a connection's packets pass in the kernel.
inline constexpr std::uint32_t kMarkPass = 0x00100000;

}  // namespace tey
