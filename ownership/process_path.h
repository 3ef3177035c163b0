// From a flow's audit token to the owning process's executable path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ownership/process_layer.h"

namespace tey {

inline constexpr std::uint32_t kPathBufferSize = 4096;

// Absent unless the token is exactly 32 bytes; otherwise the platform's answer, 0 and negative
// values included.
// The token's words, when the bytes are one.
std::optional<AuditToken> auditTokenFromBytes(std::optional<std::span<const std::uint8_t>> token);

std::optional<std::int32_t> pidFromAuditToken(const ProcessLayer& processes,
                                              std::optional<std::span<const std::uint8_t>> token);

std::optional<std::string> processPath(const ProcessLayer& processes, std::int32_t pid);

// processPath into a caller's string, so a hot path can reuse its capacity. False when absent.
bool processPathInto(const ProcessLayer& processes, std::int32_t pid, std::string& out);
// The path of the token's own process (pid is the token's), into a caller's string.
bool processPathOfTokenInto(const ProcessLayer& processes, const AuditToken& token,
                            std::int32_t pid, std::string& out);

// Appends bytes decoded as UTF-8, each maximal ill-formed subsequence replaced by one U+FFFD.
void appendRepairedUtf8(std::string_view bytes, std::string& out);

}  // namespace tey
