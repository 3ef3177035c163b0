/*
 * Carries packets from a netfilter queue to a callback and the decisions about them back to the
 * kernel, over one netlink socket. open() has to succeed first: it claims the queue, then sets how
 * much of a packet is copied and what a full queue does. receive() drains the socket, turns each
 * message into a QueueMessage and hands it on; verdict() puts the answer in a batch, which goes
 * out after each read. The free functions beside the class turn a failed claim into a cause to
 * show.
 */
#include "platform/linux/live/kernel/queue_channel.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace tey {

namespace {
// IP, any extension chain a real stack sends, TCP/UDP; a packet whose transport header lies
// beyond is dropped undecided.
constexpr std::uint32_t kHeaderBytes = 1024;
constexpr std::size_t kBatchBytes = 60000;  // below what one netlink send takes
}  // namespace

void VerdictBatch::add(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark) {
  constexpr std::size_t kRoom = 128;  // one verdict message with a mark
  // Room is reserved for the largest message, so a batch already over 59872 bytes is sent first. A
  // message then keeps only its real size: 32 bytes without a mark, 40 with one.
  if (bytes_.size() + kRoom > kBatchBytes) flush();
  const std::size_t at = bytes_.size();
  bytes_.resize(at + kRoom);
  // The pointer is taken after the resize, which may move the bytes.
  nlmsghdr* nlh = nfq_nlmsg_put(bytes_.data() + at, NFQNL_MSG_VERDICT, queue_);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
  if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
  // The next message must begin at this one's aligned end, where a netlink reader looks for it;
  // leftover room would break the chain.
  bytes_.resize(at + NLMSG_ALIGN(nlh->nlmsg_len));
}

void VerdictBatch::flush() {
  if (bytes_.empty()) return;
  // The bytes are let go whatever becomes of the send, since the callback reports no result.
  send_(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::optional<QueueMessage> readQueueMessage(const nlmsghdr* nlh) {
  // All null at first, so an attribute the message lacks stays null and can be tested for.
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR] || !attr[NFQA_PAYLOAD]) {
    return std::nullopt;
  }
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  QueueMessage message;
  QueuedPacket& packet = message.packet;
  packet.id = ntohl(header->packet_id);
  // Any hook other than local input counts as outbound, and the choice decides which interface
  // attribute is read below.
  packet.inbound = header->hook == NF_INET_LOCAL_IN;
  if (attr[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
  const int ifAttr = packet.inbound ? NFQA_IFINDEX_INDEV : NFQA_IFINDEX_OUTDEV;
  if (attr[ifAttr]) packet.ifindex = ntohl(mnl_attr_get_u32(attr[ifAttr]));
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
  // The kernel gives a capture length only when it cut the packet: of 1500 bytes, 1024 are
  // captured and total is 1500. Otherwise captured is the whole length.
  const std::uint32_t captured = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
  // Only the headers are copied; the packet's whole length comes apart.
  const std::uint64_t total =
      attr[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])) : captured;
  const auto headers = readPacketHeaders(bytes, captured, total, packet.inbound);
  if (headers) {
    packet.headers = *headers;
  } else {
    // The id, mark and interface are already filled in, so the caller can still answer the packet.
    message.readable = false;
  }
  return message;
}

QueueChannel::QueueChannel(int queue, bool failOpen)
    : queue_(queue),
      failOpen_(failOpen),
      batch_(queue, [this](const char* bytes, std::size_t size) {
        // The batch holds this object's address, which is one reason the channel cannot be copied.
        // Verdicts flushed before open() go nowhere.
        if (socket_ != nullptr) mnl_socket_sendto(socket_, bytes, size);
      }) {}

QueueChannel::~QueueChannel() {
  if (socket_ != nullptr) {
    // The batch sends through socket_, so it is emptied before the socket closes.
    batch_.flush();
    mnl_socket_close(socket_);
  }
}

void QueueChannel::verdict(std::uint32_t id, PacketVerdict verdict,
                           std::optional<std::uint32_t> mark) {
  switch (verdict) {
    case PacketVerdict::accept:
      batch_.add(id, NF_ACCEPT, mark);
      break;
    case PacketVerdict::drop:
      batch_.add(id, NF_DROP, mark);
      break;
    // The packet goes through the hook again, now carrying the mark if one was given.
    case PacketVerdict::repeat:
      batch_.add(id, NF_REPEAT, mark);
      break;
  }
}

int QueueChannel::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) {
      // The value is hexadecimal and follows the seven characters of the label; CAP_NET_ADMIN is
      // bit 12, so 0000000000001000 gives true.
      return (std::strtoull(line.c_str() + 7, nullptr, 16) >> CAP_NET_ADMIN & 1) != 0;
    }
  }
  return false;
}

std::string bindFailureCause(int error, bool netAdmin) {
  switch (error) {
    case EBUSY:
      return " (another program is filtering through it)";
    case EPERM:
      // Older kernels answer a queue held by another program with EPERM too.
      return netAdmin ? " (another program is filtering through it)"
                      : " (filtering needs the CAP_NET_ADMIN capability: run it as root, or give "
                        "its service that capability)";
    case EPROTONOSUPPORT:
    case EOPNOTSUPP:
    case ENOENT:
      return " (this kernel has no netfilter queue support: the nfnetlink_queue module)";
    default:
      return "";
  }
}

// Either value of netAdmin would do here, as EPERM has a text in both cases.
bool queueRefused(int error) { return !bindFailureCause(error, true).empty(); }

// On failure the socket may stay open; the destructor closes it.
std::optional<Failure> QueueChannel::open() {
  socket_ = mnl_socket_open(NETLINK_NETFILTER);
  if (socket_ == nullptr) {
    auto failure = Failure::fromErrno("cannot open the netfilter queue socket");
    // Failure has taken errno by now, so the file hasNetAdmin() reads cannot disturb it.
    failure.what += bindFailureCause(failure.error, hasNetAdmin());
    return failure;
  }
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    return Failure::fromErrno("cannot bind the netfilter queue socket");
  }
  portId_ = mnl_socket_get_portid(socket_);
  // 8 MiB, to ride out bursts. The forced option may exceed the system's limit; its result is
  // ignored, as the queue also works with a smaller buffer.
  const int bufferBytes = 8 << 20;
  ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes));

  char buffer[8192];
  // Sends one request and waits for its acknowledgement, so that a refusal by the kernel comes
  // back as false with errno set. The reply overwrites the request in the same buffer.
  const auto configure = [&](auto&& fill) -> bool {
    nlmsghdr* nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue_);
    nlh->nlmsg_flags |= NLM_F_ACK;
    fill(nlh);
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return false;
    const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    return n > 0 &&
           mnl_cb_run(buffer, static_cast<std::size_t>(n), 0, portId_, nullptr, nullptr) >= 0;
  };
  // The queue must be bound before its parameters can be set.
  if (!configure([](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND); })) {
    auto failure = Failure::fromErrno("cannot bind queue " + std::to_string(queue_));
    failure.what += bindFailureCause(failure.error, hasNetAdmin());
    return failure;
  }
  const bool configured = configure([&](nlmsghdr* nlh) {
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, kHeaderBytes);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, 8192);
    // Fail open: a full queue lets packets pass; their connection stays unmarked and its next
    // packet is queued again, so nothing escapes for good. The rules count what they send.
    // Without it the kernel drops them, and their senders try again.
    const std::uint32_t flags = (failOpen_ ? NFQA_CFG_F_FAIL_OPEN : 0) | NFQA_CFG_F_GSO;
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    // The mask names the flags to change. Fail open is in it even when not wanted, so that it is
    // then switched off explicitly.
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
  });
  if (!configured) return Failure::fromErrno("cannot configure the queue");
  return std::nullopt;
}

// Returns once nothing is left to read, without waiting for more.
void QueueChannel::receive(const std::function<void(const QueueMessage&)>& onPacket) {
  // One buffer per thread, too large for the stack to carry comfortably. onPacket must not call
  // receive() itself, or the messages still being walked would be overwritten.
  static thread_local char buffer[1 << 17];
  struct Context {
    QueueChannel* self;
    const std::function<void(const QueueMessage&)>* onPacket;
  } context{this, &onPacket};
  for (;;) {
    const ssize_t n = ::recv(fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      // An overrun shows as packets the rules sent that never arrived (see received()).
      if (errno == ENOBUFS) continue;
      batch_.flush();
      return;  // EAGAIN: drained
    }
    // One read may hold several messages. The library takes a plain function pointer, so the
    // lambda captures nothing and gets its state through data.
    mnl_cb_run(
        buffer, static_cast<std::size_t>(n), 0, portId_,
        [](const nlmsghdr* nlh, void* data) {
          auto* context = static_cast<Context*>(data);
          // Messages that are not packets are skipped and not counted; unreadable packets are
          // counted and passed on.
          if (const auto message = readQueueMessage(nlh)) {
            context->self->received_.fetch_add(1, std::memory_order_relaxed);
            (*context->onPacket)(*message);
          }
          return static_cast<int>(MNL_CB_OK);
        },
        &context);
    // Sent after each read rather than at the end, so packets do not wait in the kernel while a
    // long burst is drained.
    batch_.flush();
  }
}

}  // namespace tey
