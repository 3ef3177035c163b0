// The real doors of kernel_interfaces.h for sockets: who holds one (sock_diag, /proc and, when
// loaded, the eBPF record of each socket's maker), and cutting one (sock_diag's abort and
// conntrack's entry).
#pragma once

#include <memory>

#include "platform/linux/live/kernel_interfaces.h"
#include "platform/linux/live/netfilter_netlink.h"
#include "platform/linux/live/proc_socket_holders.h"
#include "platform/linux/live/sock_diag.h"
#include "platform/linux/live/socket_creators.h"

namespace tey {

// Not thread-safe: the queue's thread owns it. diag must outlive it.
class KernelSocketHolders final : public SocketHolders {
 public:
  explicit KernelSocketHolders(SockDiag& diag) : diag_(diag) {}
  // The kernel's record of who made each socket; shared by every queue.
  void attachCreators(std::shared_ptr<SocketCreators> creators) { creators_ = std::move(creators); }

  std::optional<SocketIdentity> findSocket(const ConnectionEnds& ends) override {
    return diag_.findSocket(ends);
  }
  std::optional<pid_t> creatorOf(const SocketIdentity& socket) override;
  std::vector<pid_t> holders(std::uint64_t inode, bool forceScan, bool newSocket) override {
    return proc_.holders(inode, forceScan, newSocket);
  }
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

// The eBPF program's table of refused processes, once it is loaded; nothing before. Not
// thread-safe: the queue's thread owns it.
class KernelRefusalTable final : public KernelRefusals {
 public:
  void attachCreators(std::shared_ptr<SocketCreators> creators) { creators_ = std::move(creators); }
  void refuse(pid_t pid, WallTime until) override;
  void refuseNone() override;

 private:
  std::shared_ptr<SocketCreators> creators_;
};

}  // namespace tey
