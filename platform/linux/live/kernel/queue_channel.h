// The netfilter queue's socket: packets in, verdicts out. Verdicts are gathered and sent
// together once the packets at hand are decided, so a burst costs one system call each way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "platform/linux/live/core/kernel_interfaces.h"
#include "platform/linux/live/core/packet_headers.h"

struct mnl_socket;
struct nlmsghdr;

namespace tey {

// Verdict messages for one queue, kept until flush() hands them to send in one piece. Not
// thread-safe.
class VerdictBatch {
 public:
  using Send = std::function<void(const char* bytes, std::size_t size)>;
  VerdictBatch(int queue, Send send) : queue_(queue), send_(std::move(send)) {}

  // verdict is NF_ACCEPT, NF_DROP or NF_REPEAT; mark, when given, goes on the packet.
  void add(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark);
  void flush();
  bool empty() const { return bytes_.empty(); }

 private:
  const int queue_;
  Send send_;
  std::vector<char> bytes_;
};

// What a packet is, read from one queue message; nothing for a message that is not a packet.
// A packet whose headers cannot be read at all has nothing in headers and unreadable ends.
struct QueueMessage {
  QueuedPacket packet;
  bool readable = true;  // false: not IPv4 or IPv6; it passes without a decision
};
std::optional<QueueMessage> readQueueMessage(const ::nlmsghdr* nlh);

// Whether this process may configure netfilter queues (CAP_NET_ADMIN in effect).
bool hasNetAdmin();
// Why binding a queue failed, as a person can act on it, for the errno of the failure.
std::string bindFailureCause(int error, bool netAdmin);
// Whether a failure to claim a queue has one of those causes, so no filter can run on it.
bool queueRefused(int error);

// Not thread-safe: one thread opens it, receives and answers; only received() may be read
// from others.
class QueueChannel final : public PacketVerdicts {
 public:
  // failOpen: a full queue passes packets undecided (else the kernel drops them).
  explicit QueueChannel(int queue, bool failOpen = true);
  ~QueueChannel();
  QueueChannel(const QueueChannel&) = delete;
  QueueChannel& operator=(const QueueChannel&) = delete;

  // Binds the queue; a queue another program holds is refused (with EPERM).
  std::optional<Failure> open();
  int fd() const;
  int queue() const { return queue_; }
  // Reads every message at hand, each through onPacket, and sends the verdicts given meanwhile.
  void receive(const std::function<void(const QueueMessage&)>& onPacket);
  void verdict(std::uint32_t id, PacketVerdict verdict, std::optional<std::uint32_t> mark) override;
  void flush() override { batch_.flush(); }
  // Packets received so far; read from any thread.
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  const int queue_;
  const bool failOpen_;
  ::mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  VerdictBatch batch_;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace tey
