// Whether a process runs only what no ordinary user could have written: what earns this
// blocker's own exemption. A name (a unit, a scope, an ID) never does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tey {

// Why the image described by these texts of /proc/PID is not beyond users' reach, or nothing
// when it is: the executable and every file-backed mapping (maps) in places users cannot
// write, no LD_PRELOAD or LD_AUDIT library from such places (environ, NUL-separated), and no
// tracer (status). An empty text counts as unreadable, and so as not ours.
std::optional<std::string> whyImageNotOurs(std::string_view executable, std::string_view maps,
                                           std::string_view environment, std::string_view status);

// The same for a running process, read once from /proc.
std::optional<std::string> whyProcessImageNotOurs(std::int32_t pid, std::string_view executable);

}  // namespace tey
