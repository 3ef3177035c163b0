#include "platform/linux/live/kernel/closed_sockets.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace tey {

ClosedSockets::ClosedSockets() {
  // Every TCP and UDP socket of this namespace, IPv4 and IPv6, as it is destroyed.
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  const unsigned groups =
      1u << (SKNLGRP_INET_TCP_DESTROY - 1) | 1u << (SKNLGRP_INET_UDP_DESTROY - 1) |
      1u << (SKNLGRP_INET6_TCP_DESTROY - 1) | 1u << (SKNLGRP_INET6_UDP_DESTROY - 1);
  if (socket_ != nullptr && mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
  if (socket_ != nullptr) {
    const int fd = mnl_socket_get_fd(socket_);
    const int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
    // Only sockets with an end of their own name a connection the filter may know: a remote
    // end, or a local port (an unconnected datagram socket that sent, whose connections go
    // with it). The others (never bound: a flood of connects the kernel refused before it
    // chose a port) are dropped by the kernel before they wake the filter. The filter's record
    // of who holds such a socket is checked again when asked, and read afresh at its next full
    // look. Where the kernel takes no filter, every notice is read, at a cost in CPU alone.
    constexpr std::uint32_t kRemotePort =
        NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_dport);
    constexpr std::uint32_t kLocalPort =
        NLMSG_HDRLEN + offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport);
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kRemotePort),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kLocalPort),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
  }
}

ClosedSockets::~ClosedSockets() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int ClosedSockets::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

void ClosedSockets::filterWith(int program) {
  if (socket_ == nullptr || program < 0) return;
  ::setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_ATTACH_BPF, &program, sizeof(program));
}

void ClosedSockets::read(const std::function<void(const ConnectionEnds&, std::uint64_t inode,
                                                  std::uint64_t cookie)>& onClosed) {
  if (socket_ == nullptr) return;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(mnl_socket_get_fd(socket_), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ENOBUFS) {
        ++overruns_;
        continue;
      }
      return;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
        continue;
      }
      const auto* message = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
      ConnectionEnds ends;
      ends.family = message->idiag_family;
      ends.protocol = 0;  // told by an attribute below, when the kernel gives it
      mnl_attr_parse(
          nlh, sizeof(inet_diag_msg),
          [](const nlattr* attr, void* data) {
            if (mnl_attr_get_type(attr) == INET_DIAG_PROTOCOL) {
              static_cast<ConnectionEnds*>(data)->protocol = mnl_attr_get_u8(attr);
            }
            return static_cast<int>(MNL_CB_OK);
          },
          &ends);
      const std::size_t addressBytes = ends.family == AF_INET ? 4 : 16;
      std::memcpy(ends.localAddress.data(), message->id.idiag_src, addressBytes);
      std::memcpy(ends.remoteAddress.data(), message->id.idiag_dst, addressBytes);
      ends.localPort = ntohs(message->id.idiag_sport);
      ends.remotePort = ntohs(message->id.idiag_dport);
      onClosed(ends, message->idiag_inode,
               message->id.idiag_cookie[0] | std::uint64_t{message->id.idiag_cookie[1]} << 32);
    }
  }
}

}  // namespace tey
