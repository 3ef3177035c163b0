/*
 * Links the queue's decisions to the kernel's records of socket makers. Lookups go from a socket's
 * cookie, or from a closed socket's protocol and local port, to a recorded process; verdicts take
 * the same way and end in decide(). Without creators_ the lookups find nothing and no verdict is
 * written.
 */
#include "platform/linux/live/kernel_sockets.h"

#include "platform/linux/live/block_clock.h"
#include "platform/linux/live/live_firewall.h"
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

// Nothing returned means no record; a result without a pid means the maker is recorded but has
// ended or its pid was reused.
std::optional<ClosedSocketMaker> KernelSocketHolders::makerOfClosed(const ConnectionEnds& ends) {
  if (!creators_ || ends.localPort == 0) return std::nullopt;
  const auto maker = creators_->makerOfClosed(ends.protocol, ends.localPort);
  if (!maker) return std::nullopt;
  ClosedSocketMaker found;
  if (isSameLiveProcess(maker->pid, maker->start)) found.pid = maker->pid;
  return found;
}

// Carries the time left over to the kernel's clock: with until 10 s ahead, the result is
// realTimeNow() plus 10,000,000,000 ns. An end equal to now counts as past and gives nothing.
std::optional<std::uint64_t> bootTimeOf(WallTime until, const TimeSource& clock) {
  const WallTime now = clock.now();
  if (!(until > now)) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  return static_cast<std::uint64_t>((realTimeNow() + left).count());
}

void KernelVerdictTable::refuse(const SocketIdentity& socket, WallTime until) {
  if (!creators_ || socket.cookieValue() == 0) return;
  const auto deadline = bootTimeOf(until, *clock_);
  if (!deadline) return;
  // No liveness check is needed: the verdict is bound to the recorded start, exec count and user,
  // so a process that reused the pid does not match it.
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

// Mark 0 must not get through, since decide() takes it as a refusal.
void KernelVerdictTable::pass(const SocketIdentity& socket, std::uint32_t mark) {
  if (!creators_ || socket.cookieValue() == 0 || mark == 0) return;
  if (const auto maker = creators_->creatorOf(socket.cookieValue())) {
    // All bits set is the latest end there is: a pass lasts until forgetAll() or until the process
    // changes.
    creators_->decide(*maker, mark, ~std::uint64_t{0});
  }
}

void KernelVerdictTable::forgetAll() {
  if (creators_) creators_->forgetVerdicts();
}

std::vector<KernelWatched> KernelVerdictTable::watchedInKernel() {
  if (!findsWatched()) return {};
  return diag_.markedSockets(kMarkWatch, kMarkMask);
}

}  // namespace tey
