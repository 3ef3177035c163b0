#include "platform/linux/live/kernel_sockets.h"

#include <unistd.h>

#include "platform/linux/live/block_clock.h"
#include "platform/linux/live/process_start.h"

namespace tey {

std::optional<pid_t> KernelSocketHolders::creatorOf(const SocketIdentity& socket) {
  if (!creators_ || socket.cookieValue() == 0) return std::nullopt;
  const auto creator = creators_->creatorOf(socket.cookieValue());
  if (!creator) return std::nullopt;
  // Only the maker itself decides: not once it has ended (a parent that handed the socket to
  // its child, say), nor as a zombie, nor a process that took its pid since. The socket's
  // holders do then.
  if (!isSameLiveProcess(creator->pid, creator->start)) return std::nullopt;
  return creator->pid;
}

void KernelRefusalTable::refuse(pid_t pid, WallTime until) {
  if (!creators_) return;
  // The kernel program counts a start in ticks of 10 ms, as /proc does where USER_HZ is 100.
  static const bool hundredHertz = ::sysconf(_SC_CLK_TCK) == 100;
  if (!hundredHertz) return;
  const auto stat = readProcessStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return;
  // Measured on the wall clock, which never runs behind the provider's: the kernel ends the
  // refusal no later than the provider would, and the queue decides after it.
  const WallTime now = std::chrono::system_clock::now();
  if (!(until > now)) return;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  creators_->refuse(pid, stat->startTicks,
                    static_cast<std::uint64_t>((realTimeNow() + left).count()));
}

void KernelRefusalTable::refuseNone() {
  if (creators_) creators_->refuseNone();
}

}  // namespace tey
