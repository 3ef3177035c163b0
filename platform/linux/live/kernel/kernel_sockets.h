// The real doors of kernel_interfaces.h for sockets: who holds one (sock_diag, /proc and, when
// loaded, the eBPF record of each socket's maker), and cutting one (sock_diag's abort and
// conntrack's entry).
#pragma once

#include <memory>

#include "platform/linux/live/core/kernel_interfaces.h"
#include "platform/linux/live/kernel/netfilter_netlink.h"
#include "platform/linux/live/kernel/proc_socket_holders.h"
#include "platform/linux/live/kernel/sock_diag.h"
#include "platform/linux/live/kernel/socket_creators.h"

namespace tey {

// Not thread-safe: the queue's thread owns it. diag must outlive it.
class KernelSocketHolders final : public SocketHolders {
 public:
  explicit KernelSocketHolders(SockDiag& diag) : diag_(diag) {}
  // The kernel's record of who made each socket; shared by every queue. With it, /proc is read
  // only for the processes the record names, and all of it only for a socket handed on.
  void attachCreators(std::shared_ptr<SocketCreators> creators) {
    creators_ = std::move(creators);
    proc_.followSharing(creators_ == nullptr);
  }

  std::optional<SocketIdentity> findSocket(const ConnectionEnds& ends) override {
    return diag_.findSocket(ends);
  }
  std::optional<pid_t> creatorOf(const SocketIdentity& socket) override;
  std::optional<ClosedSocketMaker> makerOfClosed(const ConnectionEnds& ends) override;
  std::vector<pid_t> holders(const SocketIdentity& socket, bool forceScan, bool newSocket,
                             const std::function<bool()>& stillOpen = {}) override;
  std::vector<std::uint64_t> socketsOf(pid_t pid) override { return proc_.socketsOf(pid); }
  void rescanNow() override { proc_.rescanNow(); }
  void forget(std::uint64_t inode) override { proc_.forget(inode); }

 private:
  SockDiag& diag_;
  ProcSocketHolders proc_;
  std::shared_ptr<SocketCreators> creators_;
};

// Not thread-safe: the queue's thread owns it. Both must outlive it.
class KernelSocketCutter final : public SocketCutter {
 public:
  KernelSocketCutter(SockDiag& diag, NetfilterNetlink& netfilter)
      : diag_(diag), netfilter_(netfilter) {}
  void destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket) override {
    diag_.destroySocket(ends, socket);
  }
  void forgetConnection(const ConnectionEnds& ends) override { netfilter_.forgetConnection(ends); }

 private:
  SockDiag& diag_;
  NetfilterNetlink& netfilter_;
};

// A moment on the provider's clock as the kernel's CLOCK_BOOTTIME nanoseconds: what is left
// until it, on the clock the provider judges by (after the wall clock was set forward, that
// clock's real time, not the stepped wall clock), from the real time now. So the kernel refuses
// as long as the provider would, not only until the wall clock reaches the listed end. Nothing
// for a moment already past.
std::optional<std::uint64_t> bootTimeOf(WallTime until, const TimeSource& clock);

// A socket as the kernel told it, with its inode and user from one exact look in the socket
// table; nothing when it has closed, or its ends hold another socket now.
std::optional<KernelWatched> lookUpTold(SockDiag& diag, const WatchedSocket& told);

// The eBPF program's table of verdicts, once it is loaded; nothing before. With several
// queues, one of them finds the watched sockets (findsWatched). Not thread-safe: the queue's
// thread owns it; diag must outlive it.
class KernelVerdictTable final : public KernelVerdicts {
 public:
  explicit KernelVerdictTable(SockDiag& diag) : diag_(diag) {}
  // clock: the provider's, which the refusals' ends are measured on (none: the wall clock's).
  void attachCreators(std::shared_ptr<SocketCreators> creators, bool findsWatched,
                      std::shared_ptr<const TimeSource> clock = nullptr) {
    creators_ = std::move(creators);
    findsWatched_ = findsWatched;
    if (clock) clock_ = std::move(clock);
  }
  void refuse(const SocketIdentity& socket, WallTime until) override;
  void refuseMakerOfClosed(const ConnectionEnds& ends, WallTime until) override;
  void pass(const SocketIdentity& socket, std::uint32_t mark) override;
  void refuseProcess(const ExecedProcess& process, WallTime until) override;
  void passProcess(const ExecedProcess& process, std::uint32_t mark) override;
  void forgetAll() override;
  std::vector<KernelWatched> watchedInKernel() override;
  std::optional<std::vector<KernelWatched>> newlyWatched() override;
  // Only while a socket may have been marked unseen: otherwise nothing is looked for.
  bool findsWatched() const override {
    return creators_ && findsWatched_ && creators_->mayMarkWatched();
  }

 private:
  SockDiag& diag_;
  std::shared_ptr<SocketCreators> creators_;
  bool findsWatched_ = false;
  std::shared_ptr<const TimeSource> clock_ = std::make_shared<const RealTimeSource>();
  std::uint64_t lostSeen_ = 0;  // the kernel's count of sockets it could not tell, last read
};

}  // namespace tey
