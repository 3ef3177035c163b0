/*
 * Reads TCP byte counts from the kernel over two netlink sockets: one receives notices of
 * destroyed sockets, the other asks for a dump of the existing ones. Each read drains the notices,
 * adds those kept from the two reads before, then dumps IPv4 and IPv6 into the same map, keyed by
 * cookie. Both paths decode their messages with takeCounts. The sockets are separate so that
 * notices do not mix with the replies to a dump.
 */
#include "platform/linux/usage/socket_counts.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tey {

namespace {

using Counts = std::unordered_map<std::uint64_t, SocketBytes>;

// One socket's counts out of a sock_diag message, where it carries them.
void takeCounts(const nlmsghdr* reply, Counts& into) {
  // A message too short for the fixed part is skipped, since the cookie is read from it.
  if (mnl_nlmsg_get_payload_len(reply) < sizeof(inet_diag_msg)) return;
  const auto* message = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(reply));
  // The kernel gives the 64-bit cookie as two 32-bit halves, low first: {5, 1} becomes 5 + 2^32 =
  // 4294967301. The second is widened before the shift, which would otherwise be out of range.
  const std::uint64_t cookie =
      message->id.idiag_cookie[0] | std::uint64_t{message->id.idiag_cookie[1]} << 32;
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(reply));
  for (auto* attribute =
           static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(reply, sizeof(inet_diag_msg)));
       mnl_attr_ok(attribute, static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
       attribute = mnl_attr_next(attribute)) {
    if (mnl_attr_get_type(attribute) != INET_DIAG_INFO) continue;
    // Older kernels send a shorter tcp_info: what they lack stays 0.
    tcp_info info{};
    // The smaller of the two sizes is copied, so a newer kernel's longer tcp_info is cut rather
    // than written past info.
    std::memcpy(&info, mnl_attr_get_payload(attribute),
                std::min<std::size_t>(mnl_attr_get_payload_len(attribute), sizeof(info)));
    // Sent bytes count once the peer has acknowledged them. A message without INET_DIAG_INFO never
    // gets here and leaves no entry.
    into[cookie] = {info.tcpi_bytes_received, info.tcpi_bytes_acked};
  }
}

}  // namespace

SocketCounts::SocketCounts() {
  closed_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  // Bind takes a bit mask, where group number g is bit g - 1.
  const unsigned groups =
      1u << (SKNLGRP_INET_TCP_DESTROY - 1) | 1u << (SKNLGRP_INET6_TCP_DESTROY - 1);
  // Without the notices the sockets still open can be read all the same, so failure_ stays empty
  // and readClosed does nothing.
  if (closed_ != nullptr && mnl_socket_bind(closed_, groups, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(closed_);
    closed_ = nullptr;
  }
  if (closed_ != nullptr) {
    // 4 MiB, to hold a burst of closings between two reads. SO_RCVBUFFORCE may pass the system's
    // limit but needs privilege; if refused, the buffer keeps its usual size.
    const int bytes = 4 << 20;
    ::setsockopt(mnl_socket_get_fd(closed_), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
  }
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  if (socket_ == nullptr) {
    failure_ = Failure::fromErrno("cannot open sock_diag for the sockets' byte counts");
    return;
  }
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    failure_ = Failure::fromErrno("cannot bind sock_diag for the sockets' byte counts");
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
}

SocketCounts::~SocketCounts() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
  if (closed_ != nullptr) mnl_socket_close(closed_);
}

void SocketCounts::readClosed(Counts& counts) {
  if (closed_ == nullptr) return;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(mnl_socket_get_fd(closed_), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      // An overrun is reported as an error, after which the socket can be read on; the notices
      // still queued are taken in this same call.
      if (errno == ENOBUFS) {
        ++closingsMissed_;
        continue;
      }
      // Usually EAGAIN: the queue is empty, and MSG_DONTWAIT keeps the reader from waiting for the
      // next closing.
      return;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY) takeCounts(nlh, counts);
    }
  }
}

std::unordered_map<std::uint64_t, SocketBytes> SocketCounts::read() {
  // The closed first: a socket still open when the table is read has no notice yet.
  Counts closed;
  readClosed(closed);
  // A closing first told at read 1 is told again at reads 2 and 3 and is gone at read 4. The new
  // notices are written over the kept ones, and the two slots then move along by one.
  Counts counts = closedBefore_[1];
  counts.insert(closedBefore_[0].begin(), closedBefore_[0].end());
  for (const auto& [cookie, bytes] : closed) counts[cookie] = bytes;
  closedBefore_[1] = std::move(closedBefore_[0]);
  closedBefore_[0] = std::move(closed);
  if (socket_ == nullptr) return counts;
  // Every state but listening (the kernel's TCP_LISTEN): a closing socket's last bytes count
  // too.
  constexpr int kListen = 10;
  const std::uint32_t states = ~0u & ~(1u << kListen);
  for (const int family : {AF_INET, AF_INET6}) {
    alignas(nlmsghdr) char buffer[32768];
    nlmsghdr* request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Kept in a local because the replies overwrite the request in buffer. mnl_cb_run compares it
    // with each reply, so one left from another dump is not taken for this one.
    const std::uint32_t sequence = ++sequence_;
    request->nlmsg_seq = sequence;
    auto* diag = static_cast<inet_diag_req_v2*>(
        mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
    diag->sdiag_family = static_cast<std::uint8_t>(family);
    diag->sdiag_protocol = IPPROTO_TCP;
    diag->idiag_states = states;
    // Asks for tcp_info, again as bit number minus one; without it the replies would lack the byte
    // counts.
    diag->idiag_ext = 1u << (INET_DIAG_INFO - 1);
    // A failed send leaves out this family alone; the other is still asked.
    if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) continue;
    for (;;) {
      const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
      if (n <= 0) break;
      const int ran = mnl_cb_run(
          buffer, static_cast<std::size_t>(n), sequence, mnl_socket_get_portid(socket_),
          [](const nlmsghdr* reply, void* data) {
            takeCounts(reply, *static_cast<Counts*>(data));
            return MNL_CB_OK;
          },
          &counts);
      // A dump comes in several datagrams: above MNL_CB_STOP more is to come, at it the dump has
      // ended, below it there was an error.
      if (ran <= MNL_CB_STOP) break;
    }
  }
  return counts;
}

}  // namespace tey
