/*
 * Asks the kernel's socket table over one netlink socket, held from construction to destruction,
 * either about a single connection or for a dump of marked sockets. Lookup and abort both go
 * through query(), which sends one request and reads one reply; their callers check ok() first and
 * try the two orders of the ends. The dump builds its own requests and reads until libmnl reports
 * the end or an error. Both paths advance the same sequence counter and read from the same socket,
 * so calls must not overlap.
 */
#include "platform/linux/live/kernel/sock_diag.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/linux/live/kernel/proc_socket_holders.h"

namespace tey {

SockDiag::SockDiag() {
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  // A failed bind is folded into a failed open: the pointer goes back to null, so ok() is the one
  // test callers need and the destructor does not close twice.
  if (socket_ != nullptr && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
}

SockDiag::~SockDiag() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// Needs an open socket_. An empty result covers a failed send or receive, an error reply and a
// reply about another socket alike, so callers cannot tell these apart.
std::optional<SocketIdentity> SockDiag::query(const ConnectionEnds& ends, bool swapEnds, int type,
                                              const SocketIdentity* identity) {
  char buffer[8192];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = static_cast<std::uint16_t>(type);
  // A destroy has no answer of its own, so without NLM_F_ACK the receive below would have nothing
  // to wait for on success.
  request->nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
  request->nlmsg_seq = ++sequence_;
  auto* diag =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
  diag->sdiag_family = static_cast<std::uint8_t>(ends.family);
  diag->sdiag_protocol = static_cast<std::uint8_t>(ends.protocol);
  diag->idiag_states = ~0u;
  // An IPv4 address fills only the first 4 of the 16 address bytes; libmnl zeroed the rest with
  // the extra header.
  const std::size_t addressBytes = ends.family == AF_INET ? 4 : 16;
  const auto& first = swapEnds ? ends.remoteAddress : ends.localAddress;
  const auto& second = swapEnds ? ends.localAddress : ends.remoteAddress;
  std::memcpy(diag->id.idiag_src, first.data(), addressBytes);
  std::memcpy(diag->id.idiag_dst, second.data(), addressBytes);
  diag->id.idiag_sport = htons(swapEnds ? ends.remotePort : ends.localPort);
  diag->id.idiag_dport = htons(swapEnds ? ends.localPort : ends.remotePort);
  // INET_DIAG_NOCOOKIE matches whichever socket has these ends. A real cookie ties the request to
  // one socket, so a later one that took over the same ends is not hit.
  diag->id.idiag_cookie[0] = identity ? identity->cookie[0] : INET_DIAG_NOCOOKIE;
  diag->id.idiag_cookie[1] = identity ? identity->cookie[1] : INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return std::nullopt;

  const auto ret = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
  if (ret <= 0) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!mnl_nlmsg_ok(reply, static_cast<int>(ret)) || reply->nlmsg_type == NLMSG_ERROR) {
    // Netlink sends an acknowledgement as an NLMSG_ERROR whose error is 0. That is a destroy's
    // success, and the caller's own identity is handed back to say so.
    if (type == SOCK_DESTROY && reply->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
      if (error->error == 0) return identity ? std::optional(*identity) : std::nullopt;
    }
    return std::nullopt;
  }
  // The port check matters when the ends were tried the other way round. With local port 40000 and
  // remote port 443 both on this machine, the swapped lookup can find the peer's socket, whose
  // source port is 443, and it is turned down.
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
  // Checked only after the ping branch, which does not use the netlink socket and so still works
  // when that failed to open.
  if (!ok()) return std::nullopt;
  // TCP names the local end as source; the UDP lookup takes them the other way round.
  const bool udp = ends.protocol == IPPROTO_UDP || ends.protocol == IPPROTO_UDPLITE;
  // For TCP this asks with the ends as given and then swapped; for UDP, swapped first.
  if (auto found = query(ends, udp, SOCK_DIAG_BY_FAMILY, nullptr)) return found;
  return query(ends, !udp, SOCK_DIAG_BY_FAMILY, nullptr);
}

bool SockDiag::destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket) {
  // An all-zero cookie identifies no socket, so nothing is sent for it.
  if (!ok() || socket.cookie == std::array<std::uint32_t, 2>{}) return false;
  const bool udp = ends.protocol == IPPROTO_UDP || ends.protocol == IPPROTO_UDPLITE;
  return query(ends, udp, SOCK_DESTROY, &socket).has_value() ||
         query(ends, !udp, SOCK_DESTROY, &socket).has_value();
}

// A request that fails leaves out its family and protocol but keeps what the others found, so a
// short or empty list does not prove that no more sockets are marked.
std::vector<KernelWatched> SockDiag::markedSockets(std::uint32_t mark, std::uint32_t mask) {
  std::vector<KernelWatched> found;
  if (!ok()) return found;
  // The kernel runs the condition on each socket: only the marked ones come back.
  struct {
    inet_diag_bc_op op;
    inet_diag_markcond condition;
  } bytecode{};
  // The jumps are byte offsets from this op: 4 bytes of op and 8 of condition make 12. A match
  // jumps 12, exactly to the end, which accepts the socket; a mismatch jumps 16, beyond it, which
  // rejects.
  bytecode.op.code = INET_DIAG_BC_MARK_COND;
  bytecode.op.yes = sizeof(bytecode);
  bytecode.op.no = sizeof(bytecode) + 4;  // past the end: not this socket
  bytecode.condition.mark = mark;
  bytecode.condition.mask = mask;
  // Connected ones: neither listening nor closed nor in TIME_WAIT.
  const std::uint32_t states =
      ~0u & ~(1u << TCP_LISTEN) & ~(1u << TCP_CLOSE) & ~(1u << TCP_TIME_WAIT);
  for (const int family : {AF_INET, AF_INET6}) {
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
      alignas(nlmsghdr) char buffer[32768];
      nlmsghdr* request = mnl_nlmsg_put_header(buffer);
      request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
      request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      // Kept apart from the request because the replies overwrite the buffer it was built in;
      // mnl_cb_run compares each reply with this number.
      const std::uint32_t sequence = ++sequence_;
      request->nlmsg_seq = sequence;
      auto* diag = static_cast<inet_diag_req_v2*>(
          mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
      diag->sdiag_family = static_cast<std::uint8_t>(family);
      diag->sdiag_protocol = static_cast<std::uint8_t>(protocol);
      diag->idiag_states = states;
      // Appending the attribute also grows nlmsg_len, which the send uses, so it must come after
      // the fixed header and before the send.
      mnl_attr_put(request, INET_DIAG_REQ_BYTECODE, sizeof(bytecode), &bytecode);
      if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) continue;
      // The callback is a plain function pointer and cannot capture, so the list and the current
      // family and protocol reach it through the data pointer.
      struct Reading {
        std::vector<KernelWatched>* found;
        int family;
        int protocol;
      } reading{&found, family, protocol};
      for (;;) {
        const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
        if (n <= 0) break;
        const int ran = mnl_cb_run(
            buffer, static_cast<std::size_t>(n), sequence, mnl_socket_get_portid(socket_),
            [](const nlmsghdr* reply, void* data) {
              const auto& into = *static_cast<Reading*>(data);
              if (mnl_nlmsg_get_payload_len(reply) < sizeof(inet_diag_msg)) return MNL_CB_OK;
              const auto* message = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(reply));
              KernelWatched watched;
              watched.ends.family = into.family;
              watched.ends.protocol = into.protocol;
              const std::size_t addressBytes = into.family == AF_INET ? 4 : 16;
              std::memcpy(watched.ends.localAddress.data(), message->id.idiag_src, addressBytes);
              std::memcpy(watched.ends.remoteAddress.data(), message->id.idiag_dst, addressBytes);
              watched.ends.localPort = ntohs(message->id.idiag_sport);
              watched.ends.remotePort = ntohs(message->id.idiag_dport);
              if (watched.ends.remotePort == 0) return MNL_CB_OK;  // not connected
              watched.socket.inode = message->idiag_inode;
              watched.socket.cookie = {message->id.idiag_cookie[0], message->id.idiag_cookie[1]};
              watched.socket.uid = message->idiag_uid;
              watched.ifindex = message->id.idiag_if;
              into.found->push_back(watched);
              return MNL_CB_OK;
            },
            &reading);
        // MNL_CB_STOP is 0 and marks the end of the dump, while a negative value is an error;
        // either moves on to the next pair. A positive value means more messages are to come.
        if (ran <= MNL_CB_STOP) break;
      }
    }
  }
  return found;
}

}  // namespace tey
