// The process at the other end of a control connection, taken when the connection is accepted.
// A caller that exits may have its pid taken by another process within seconds; a request must
// never be judged as that other process's.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/linux/control/polkit_authority.h"

namespace tey {

// Not thread-safe; owned by the thread that answers the connection.
class ControlCaller {
 public:
  // What proves later that the process is the one that connected: a pidfd from the kernel
  // (SO_PEERPIDFD, Linux 6.5 and later) or, without one, its start time read at once.
  enum class Proof { pidfd, startTime };

  // Nothing when the kernel names no peer or the peer has gone already. prefer = startTime
  // takes the older way even where the kernel has pidfds.
  static std::optional<ControlCaller> take(int connection, Proof prefer = Proof::pidfd);
  ControlCaller(ControlCaller&& other) noexcept;
  ControlCaller& operator=(ControlCaller&&) = delete;
  ~ControlCaller();

  // pid, uid and gid as the kernel vouched for them at connect, and the start time taken then.
  const Peer& peer() const { return peer_; }
  Proof proof() const { return pidfd_ >= 0 ? Proof::pidfd : Proof::startTime; }
  // Whether the process that connected still runs. A zombie counts: its pid is not free yet.
  bool stillThere() const;

 private:
  ControlCaller(Peer peer, int pidfd) : peer_(peer), pidfd_(pidfd) {}
  Peer peer_;
  int pidfd_ = -1;
};

// The start time of a running process (field 22 of /proc/<pid>/stat); nothing once it has gone.
std::optional<unsigned long long> startTimeOf(pid_t pid);

}  // namespace tey
