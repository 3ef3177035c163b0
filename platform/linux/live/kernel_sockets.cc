#include "platform/linux/live/kernel_sockets.h"

#include <signal.h>

#include <cerrno>

namespace tey {

std::optional<pid_t> KernelSocketHolders::creatorOf(const SocketIdentity& socket) {
  if (!creators_ || socket.cookieValue() == 0) return std::nullopt;
  const auto creator = creators_->creatorOf(socket.cookieValue());
  if (!creator) return std::nullopt;
  // A maker that has ended (a parent that handed the socket to its child, say) decides
  // nothing: the socket's holders do.
  if (::kill(creator->pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  return creator->pid;
}

}  // namespace tey
