#include "platform/linux/live/kernel/kernel_sockets.h"

#include <algorithm>
#include <ctime>

#include "common/time_source.h"
#include "platform/linux/identity/process_start.h"
#include "platform/linux/live/kernel/live_firewall.h"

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

std::vector<pid_t> KernelSocketHolders::holders(const SocketIdentity& socket, bool forceScan,
                                                bool newSocket,
                                                const std::function<bool()>& stillOpen) {
  // The maker the kernel recorded is looked for in its own descriptors first: one process, not
  // all of /proc. It counts while it lives, however well it hides the socket from /proc.
  const auto maker = creatorOf(socket);
  std::vector<pid_t> candidates;
  if (maker) candidates.push_back(*maker);
  auto found = proc_.holders(socket.inode, forceScan, newSocket, stillOpen, candidates);
  if (maker && std::find(found.begin(), found.end(), *maker) == found.end()) {
    found.push_back(*maker);
  }
  return found;
}

std::optional<ClosedSocketMaker> KernelSocketHolders::makerOfClosed(const ConnectionEnds& ends) {
  if (!creators_ || ends.localPort == 0) return std::nullopt;
  const auto maker = creators_->makerOfClosed(ends.protocol, ends.localPort);
  if (!maker) return std::nullopt;
  ClosedSocketMaker found;
  if (isSameLiveProcess(maker->pid, maker->start)) found.pid = maker->pid;
  return found;
}

// The kernel's deadlines count CLOCK_BOOTTIME, which no clock setting moves.
std::optional<std::uint64_t> bootTimeOf(WallTime until, const TimeSource& clock) {
  const WallTime now = clock.now();
  if (!(until > now)) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto sinceBoot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  return static_cast<std::uint64_t>((sinceBoot + left).count());
}

void KernelVerdictTable::refuse(const SocketIdentity& socket, WallTime until) {
  if (!creators_ || socket.cookieValue() == 0) return;
  const auto deadline = bootTimeOf(until, *clock_);
  if (!deadline) return;
  if (const auto maker = creators_->creatorOf(socket.cookieValue())) {
    creators_->decide(*maker, 0, *deadline);
  }
}

void KernelVerdictTable::refuseMakerOfClosed(const ConnectionEnds& ends, WallTime until) {
  if (!creators_ || ends.localPort == 0) return;
  const auto deadline = bootTimeOf(until, *clock_);
  if (!deadline) return;
  if (const auto maker = creators_->makerOfClosed(ends.protocol, ends.localPort)) {
    creators_->decide(*maker, 0, *deadline);
  }
}

void KernelVerdictTable::pass(const SocketIdentity& socket, std::uint32_t mark) {
  if (!creators_ || socket.cookieValue() == 0 || mark == 0) return;
  if (const auto maker = creators_->creatorOf(socket.cookieValue())) {
    creators_->decide(*maker, mark, ~std::uint64_t{0});
  }
}

namespace {

SocketCreator creatorOf(const ExecedProcess& process) {
  return {process.pid, process.uid, process.cgroup, process.start, process.execId};
}

}  // namespace

void KernelVerdictTable::refuseProcess(const ExecedProcess& process, WallTime until) {
  if (!creators_) return;
  if (const auto deadline = bootTimeOf(until, *clock_)) {
    creators_->decide(creatorOf(process), 0, *deadline);
  }
}

void KernelVerdictTable::passProcess(const ExecedProcess& process, std::uint32_t mark) {
  if (!creators_ || mark == 0) return;
  creators_->decide(creatorOf(process), mark, ~std::uint64_t{0});
}

void KernelVerdictTable::forgetAll() {
  if (creators_) creators_->forgetVerdicts();
}

std::vector<KernelWatched> KernelVerdictTable::watchedInKernel() {
  if (!findsWatched()) return {};
  // What was told until now is in the table read here.
  lostSeen_ = creators_->watchLost();
  creators_->takeWatched();
  return diag_.markedSockets(kMarkWatch, kMarkMask);
}

std::optional<std::vector<KernelWatched>> KernelVerdictTable::newlyWatched() {
  std::vector<KernelWatched> found;
  if (!findsWatched()) return found;
  if (creators_->watchLost() != lostSeen_) return std::nullopt;
  for (const auto& told : creators_->takeWatched()) {
    if (auto watched = lookUpTold(diag_, told)) found.push_back(*watched);
  }
  return found;
}

std::optional<KernelWatched> lookUpTold(SockDiag& diag, const WatchedSocket& told) {
  KernelWatched watched;
  watched.ends.family = told.family;
  watched.ends.protocol = told.protocol;
  watched.ends.localAddress = told.localAddress;
  watched.ends.remoteAddress = told.remoteAddress;
  watched.ends.localPort = told.localPort;
  watched.ends.remotePort = told.remotePort;
  watched.ifindex = told.ifindex;
  // One exact look: its inode and user, and whether it is still the socket that was told.
  const auto socket = diag.findSocket(watched.ends);
  if (!socket || socket->inode == 0 || socket->cookieValue() != told.cookie) return std::nullopt;
  watched.socket = *socket;
  return watched;
}

}  // namespace tey
