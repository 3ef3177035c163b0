#include "platform/linux/live/kernel_sockets.h"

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

}  // namespace tey
