/*
 * Owns the netfilter netlink socket and carries single requests over it. Construction ends either
 * with a bound socket and its port id, or with a null socket and the reason in opened_, which
 * request() then returns to its caller. request() sends a message the caller has built, reads the
 * answer into the same buffer and turns kernel errors into a Failure.
 */
#include "platform/linux/live/kernel/netfilter_netlink.h"

#include <libmnl/libmnl.h>
#include <sys/socket.h>

namespace tey {

NetfilterNetlink::NetfilterNetlink() {
  socket_ = mnl_socket_open(NETLINK_NETFILTER);
  if (socket_ == nullptr) {
    opened_ = Failure::fromErrno("cannot open a netfilter netlink socket");
    return;
  }
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // The reason is taken before the close, which could change errno.
    opened_ = Failure::fromErrno("cannot bind a netfilter netlink socket");
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return;
  }
  portId_ = mnl_socket_get_portid(socket_);
}

NetfilterNetlink::~NetfilterNetlink() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

Expected<void> NetfilterNetlink::request(char* buffer, std::size_t size,
                                         int (*onReply)(const nlmsghdr*, void*), void* data) {
  if (socket_ == nullptr) return opened_;
  auto* nlh = reinterpret_cast<nlmsghdr*>(buffer);
  // Read now, since the first answer overwrites the request.
  const std::uint32_t sequence = nlh->nlmsg_seq;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
    return Failure::fromErrno("cannot send to netfilter");
  }
  for (;;) {
    const auto n = mnl_socket_recvfrom(socket_, buffer, size);
    if (n < 0) return Failure::fromErrno("no answer from netfilter");
    const int ret =
        mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence, portId_, onReply, data);
    if (ret < 0) return Failure::fromErrno("netfilter refused the request");
    // Only an ack, the end of a dump or a callback's stop ends the loop, so a request needs
    // NLM_F_ACK or NLM_F_DUMP; otherwise the next receive would wait for an answer that does not
    // come.
    if (ret == MNL_CB_STOP) return {};
  }
}

}  // namespace tey
