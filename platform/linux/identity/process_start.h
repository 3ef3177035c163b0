// Whether a pid still names the process the kernel once recorded: from /proc/PID/stat, its
// state (a zombie has let go of everything but its pid) and its start time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace tey {

struct ProcessStat {
  char state = '?';              // R, S, D, Z, ...
  std::uint64_t startTicks = 0;  // clock ticks since boot
};

// Nothing when the text is not a stat line. The command name may hold spaces and ')'.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// /proc/PID/stat read and parsed; nothing when the process is gone.
std::optional<ProcessStat> readProcessStat(pid_t pid);

// A live process (not a zombie) that started when the kernel's record says, in nanoseconds of
// boot time (0: unknown, so any start will do).
bool isSameLiveProcess(pid_t pid, std::uint64_t startNanoseconds);

}  // namespace tey
