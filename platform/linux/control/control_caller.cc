#include "platform/linux/control/control_caller.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older headers lack it
#endif

namespace tey {

std::optional<unsigned long long> startTimeOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return processStartTime(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<ControlCaller> ControlCaller::take(int connection, Proof prefer) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      credentials.pid <= 0) {
    return std::nullopt;
  }
  int pidfd = -1;
  size = sizeof(pidfd);
  if (prefer == Proof::pidfd &&
      ::getsockopt(connection, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
    pidfd = -1;  // an older kernel: the start time alone
  }
  ControlCaller caller(Peer{credentials.pid, credentials.uid, credentials.gid, std::nullopt},
                       pidfd);
  caller.peer_.startTime = startTimeOf(credentials.pid);
  // With a pidfd, the start time read belongs to the caller if it still runs after the read.
  if (!caller.peer_.startTime || !caller.stillThere()) return std::nullopt;
  return caller;
}

ControlCaller::ControlCaller(ControlCaller&& other) noexcept
    : peer_(other.peer_), pidfd_(other.pidfd_) {
  other.pidfd_ = -1;
}

ControlCaller::~ControlCaller() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ControlCaller::stillThere() const {
  if (pidfd_ >= 0)  // The system call itself: older C libraries have no wrapper.
    return ::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) == 0 || errno == EPERM;
  return peer_.startTime && startTimeOf(peer_.pid) == peer_.startTime;
}

}  // namespace tey
