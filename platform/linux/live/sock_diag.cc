/*
 * Asks the kernel about one socket at a time over a netlink socket that the constructor opens and
 * the destructor closes. A lookup turns a connection's ends into an identity, and an abort takes
 * the same ends plus that identity, whose cookie ties the request to that very socket. For both,
 * query() sends one request and reads one reply, and a failed first try is repeated with the ends
 * swapped. When the netlink socket could not be opened or bound, ok() is false and no request is
 * sent.
 */
#include "platform/linux/live/sock_diag.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/linux/live/proc_socket_holders.h"

namespace tey {

SockDiag::SockDiag() {
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  if (socket_ != nullptr && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
}

SockDiag::~SockDiag() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

std::optional<SocketIdentity> SockDiag::query(const ConnectionEnds& ends, bool swapEnds, int type,
                                              const SocketIdentity* identity) {
  char buffer[8192];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = static_cast<std::uint16_t>(type);
  // A successful destroy sends nothing back by itself, so an acknowledgement is requested; without
  // it the receive below would block.
  request->nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
  request->nlmsg_seq = ++sequence_;
  auto* diag =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
  diag->sdiag_family = static_cast<std::uint8_t>(ends.family);
  diag->sdiag_protocol = static_cast<std::uint8_t>(ends.protocol);
  diag->idiag_states = ~0u;
  const std::size_t addressBytes = ends.family == AF_INET ? 4 : 16;
  const auto& first = swapEnds ? ends.remoteAddress : ends.localAddress;
  const auto& second = swapEnds ? ends.localAddress : ends.remoteAddress;
  std::memcpy(diag->id.idiag_src, first.data(), addressBytes);
  std::memcpy(diag->id.idiag_dst, second.data(), addressBytes);
  // With local port 40000 and remote port 53, swapped ends send source 53 and destination 40000.
  // The reply still has to show 40000 as its source to be accepted.
  diag->id.idiag_sport = htons(swapEnds ? ends.remotePort : ends.localPort);
  diag->id.idiag_dport = htons(swapEnds ? ends.localPort : ends.remotePort);
  // Without an identity the kernel is told not to compare cookies; with one, another socket that
  // has since taken the same ends does not match.
  diag->id.idiag_cookie[0] = identity ? identity->cookie[0] : INET_DIAG_NOCOOKIE;
  diag->id.idiag_cookie[1] = identity ? identity->cookie[1] : INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return std::nullopt;

  const auto ret = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
  if (ret <= 0) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!mnl_nlmsg_ok(reply, static_cast<int>(ret)) || reply->nlmsg_type == NLMSG_ERROR) {
    // Netlink acknowledges with an error message whose code is 0, so for a destroy this branch is
    // also the way to success, and the caller's own identity is returned as the sign of it.
    if (type == SOCK_DESTROY && reply->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
      if (error->error == 0) return identity ? std::optional(*identity) : std::nullopt;
    }
    return std::nullopt;
  }
  const auto* message = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(reply));
  // The socket's own view: its source is the local end.
  if (ntohs(message->id.idiag_sport) != ends.localPort) return std::nullopt;
  SocketIdentity found;
  found.inode = message->idiag_inode;
  found.cookie = {message->id.idiag_cookie[0], message->id.idiag_cookie[1]};
  found.uid = message->idiag_uid;
  return found;
}

std::optional<SocketIdentity> SockDiag::findSocket(const ConnectionEnds& ends) {
  if (ends.protocol == IPPROTO_ICMP || ends.protocol == IPPROTO_ICMPV6) {
    // Ping sockets are not in sock_diag; the kernel lists them by their echo identifier.
    return findPingSocket(ends);
  }
  if (!ok()) return std::nullopt;
  // TCP names the local end as source; the UDP lookup takes them the other way round.
  const bool udp = ends.protocol == IPPROTO_UDP || ends.protocol == IPPROTO_UDPLITE;
  // The order that fits the protocol goes first; the other is tried only when that finds nothing.
  if (auto found = query(ends, udp, SOCK_DIAG_BY_FAMILY, nullptr)) return found;
  return query(ends, !udp, SOCK_DIAG_BY_FAMILY, nullptr);
}

bool SockDiag::destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket) {
  if (!ok() || socket.cookie == std::array<std::uint32_t, 2>{}) return false;
  const bool udp = ends.protocol == IPPROTO_UDP || ends.protocol == IPPROTO_UDPLITE;
  return query(ends, udp, SOCK_DESTROY, &socket).has_value() ||
         query(ends, !udp, SOCK_DESTROY, &socket).has_value();
}

}  // namespace tey
