/*
 * Reads a process's state and start time from its stat line and compares them with a recorded
 * start. A pid can be given out again, so the start time is what tells its holders apart.
 */
#include "platform/linux/identity/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace tey {

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  // pid (comm) state ppid ... starttime is the 22nd field, the 20th after the state.
  const auto close = text.rfind(')');
  // Counts from the last ')', as the name may hold one itself; the 2 steps over it and the space
  // after.
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  std::string_view rest = text.substr(close + 2);
  ProcessStat stat;
  stat.state = rest.front();
  for (int field = 3; field < 22; ++field) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  const auto [end, error] =
      std::from_chars(rest.data(), rest.data() + rest.size(), stat.startTicks);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return stat;
}

std::optional<ProcessStat> readProcessStat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parseProcessStat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

bool isSameLiveProcess(pid_t pid, std::uint64_t startNanoseconds) {
  const auto stat = readProcessStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return false;
  if (startNanoseconds == 0) return true;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  // Without a whole number of nanoseconds to a tick the starts cannot be compared, and the state
  // alone decides.
  if (ticks <= 0 || 1'000'000'000 % ticks != 0) return true;
  // Rounds down to the tick. At 100 ticks a second a tick is 10,000,000 ns, so 123,456,789 ns
  // gives tick 12.
  return startNanoseconds / static_cast<std::uint64_t>(1'000'000'000 / ticks) == stat->startTicks;
}

}  // namespace tey
