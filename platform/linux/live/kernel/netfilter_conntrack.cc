// Connection tracking: forgetting one connection, and clearing the socket marks' bits.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "platform/linux/live/kernel/netfilter_netlink.h"
#include "platform/linux/live/kernel/netfilter_request.h"

namespace tey {

using netfilter::kBufferBytes;
using netfilter::putRequest;

// Tries both orientations even after one went. A refused delete, such as for the orientation that
// does not exist, only leaves forgot as it was, so false covers both "no such entry" and a socket
// that never opened.
bool NetfilterNetlink::forgetConnection(const ConnectionEnds& ends) {
  bool forgot = false;
  // The entry's original direction is the first packet's: ours for an outgoing connection,
  // the peer's for one that came in.
  for (const bool outgoing : {true, false}) {
    alignas(nlmsghdr) char buffer[kBufferBytes];
    nlmsghdr* nlh = putRequest(buffer, NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NLM_F_ACK,
                               static_cast<std::uint8_t>(ends.family), ++sequence_);
    const auto& source = outgoing ? ends.localAddress : ends.remoteAddress;
    const auto& destination = outgoing ? ends.remoteAddress : ends.localAddress;
    nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    if (ends.family == AF_INET) {
      // Addresses are sent as the bytes stored in ends, so they must already be in network order,
      // an IPv4 one in the first four bytes. The ports below are in host order and converted here.
      mnl_attr_put(nlh, CTA_IP_V4_SRC, 4, source.data());
      mnl_attr_put(nlh, CTA_IP_V4_DST, 4, destination.data());
    } else {
      mnl_attr_put(nlh, CTA_IP_V6_SRC, 16, source.data());
      mnl_attr_put(nlh, CTA_IP_V6_DST, 16, destination.data());
    }
    mnl_attr_nest_end(nlh, ip);
    nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, static_cast<std::uint8_t>(ends.protocol));
    if (ends.protocol == IPPROTO_ICMP || ends.protocol == IPPROTO_ICMPV6) {
      // An echo: only ours go out first, so the entry's original is our request.
      if (!outgoing) break;
      const bool v4 = ends.protocol == IPPROTO_ICMP;
      mnl_attr_put_u16(nlh, v4 ? CTA_PROTO_ICMP_ID : CTA_PROTO_ICMPV6_ID, htons(ends.localPort));
      // An echo has no ports: localPort carries its identifier, and the entry is named by that,
      // the request type (8 for ICMP, 128 for ICMPv6) and code 0.
      mnl_attr_put_u8(nlh, v4 ? CTA_PROTO_ICMP_TYPE : CTA_PROTO_ICMPV6_TYPE, v4 ? 8 : 128);
      mnl_attr_put_u8(nlh, v4 ? CTA_PROTO_ICMP_CODE : CTA_PROTO_ICMPV6_CODE, 0);
    } else {
      // With local port 40000 and remote port 443, the first pass asks for 40000 -> 443 and the
      // second for 443 -> 40000, matching the addresses swapped above.
      mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(outgoing ? ends.localPort : ends.remotePort));
      mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(outgoing ? ends.remotePort : ends.localPort));
    }
    // Closing a nest writes its final length, so the inner one must be closed before the tuple
    // that holds it, and both before the message is sent.
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, tuple);
    // The request stands left of || so that it is sent even when forgot is already true. The
    // answer overwrites buffer, which is why each pass builds its message anew.
    forgot = request(buffer, sizeof(buffer)).ok() || forgot;
  }
  return forgot;
}

// A failure while listing returns before any mark is touched. Once the updates start, a refused
// one is left out of the count and the rest still go ahead.
Expected<std::size_t> NetfilterNetlink::clearConnectionMarks(std::uint32_t mask) {
  if (socket_ == nullptr) return opened_.failure();
  // First every marked entry's original direction (and zone), then one update each: the dump
  // must end before the socket carries other requests.
  struct Marked {
    std::uint8_t family;
    std::vector<char> tuple;  // the CTA_TUPLE_ORIG attribute as the kernel sent it
    // Stays empty when the kernel sent no zone. The same tuple can be tracked in several zones, so
    // the update has to repeat the zone to reach the right entry.
    std::vector<char> zone;
  };
  // The libmnl callbacks are plain function pointers and their lambdas can capture nothing, so the
  // mask and the collected entries travel through the void* argument.
  struct Dump {
    std::uint32_t mask;
    std::vector<Marked> marked;
  } dump{mask, {}};
  alignas(nlmsghdr) char buffer[32768];
  nlmsghdr* nlh = putRequest(buffer, NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_GET, NLM_F_DUMP,
                             AF_UNSPEC, ++sequence_);
  // Kept aside because the first receive overwrites the request in buffer, while every datagram of
  // the dump is checked against this number.
  const std::uint32_t sequence = nlh->nlmsg_seq;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
    return Failure::fromErrno("cannot list tracked connections");
  }
  for (;;) {
    const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    if (n < 0) return Failure::fromErrno("cannot list tracked connections");
    // A dump may span several datagrams: the result is MNL_CB_OK while more is to come,
    // MNL_CB_STOP at its end and negative on an error.
    const int ret = mnl_cb_run(
        buffer, static_cast<std::size_t>(n), sequence, portId_,
        [](const nlmsghdr* entry, void* data) {
          auto* dump = static_cast<Dump*>(data);
          Marked marked{
              static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(entry))->nfgen_family, {}, {}};
          struct Seen {
            Marked* marked;
            std::uint32_t mark = 0;
          } seen{&marked};
          mnl_attr_parse(
              entry, sizeof(nfgenmsg),
              [](const nlattr* attr, void* out) {
                auto* seen = static_cast<Seen*>(out);
                const auto* bytes = reinterpret_cast<const char*>(attr);
                // The padding is copied too, so that whatever is appended after this attribute
                // starts on a 4-byte boundary: a zone with nla_len 6 (4 of header, 2 of value) is
                // kept as 8 bytes.
                const std::size_t length = NLA_ALIGN(attr->nla_len);
                switch (mnl_attr_get_type(attr)) {
                  case CTA_MARK:
                    if (mnl_attr_get_payload_len(attr) >= 4) {
                      seen->mark = ntohl(mnl_attr_get_u32(attr));
                    }
                    break;
                  case CTA_TUPLE_ORIG:
                    seen->marked->tuple.assign(bytes, bytes + length);
                    break;
                  case CTA_ZONE:
                    seen->marked->zone.assign(bytes, bytes + length);
                    break;
                  default:
                    break;
                }
                return static_cast<int>(MNL_CB_OK);
              },
              &seen);
          const std::uint32_t mark = seen.mark;
          // An entry sent without CTA_MARK keeps mark 0 and is passed over; one without a tuple
          // could not be named in an update.
          if ((mark & dump->mask) != 0 && !marked.tuple.empty()) {
            dump->marked.push_back(std::move(marked));
          }
          return static_cast<int>(MNL_CB_OK);
        },
        &dump);
    if (ret < 0) return Failure::fromErrno("cannot list tracked connections");
    if (ret == MNL_CB_STOP) break;
  }
  std::size_t cleared = 0;
  for (const auto& marked : dump.marked) {
    alignas(nlmsghdr) char update[kBufferBytes];
    // Without NLM_F_CREATE this only updates: an entry that ended since the listing gives an error
    // instead of being made again.
    nlh = putRequest(update, NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_NEW, NLM_F_ACK, marked.family,
                     ++sequence_);
    for (const auto* attribute : {&marked.tuple, &marked.zone}) {
      // The 64 bytes held back leave room for the two mark attributes added below, 8 bytes each.
      if (attribute->empty() || nlh->nlmsg_len + attribute->size() + 64 > sizeof(update)) continue;
      std::memcpy(reinterpret_cast<char*>(nlh) + nlh->nlmsg_len, attribute->data(),
                  attribute->size());
      // The attribute was copied in whole, header included, so the message length is raised by
      // hand; libmnl appends the next attribute at that length.
      nlh->nlmsg_len += static_cast<std::uint32_t>(attribute->size());
    }
    // The kernel keeps the bits outside the mask: new = (old & ~mask) ^ 0.
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(0));
    // With mask 0x00f00000, a mark of 0x00500007 becomes 0x00000007: bits that others set outside
    // the mask survive.
    mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
    if (request(update, sizeof(update))) ++cleared;  // one gone meanwhile needs nothing
  }
  return cleared;
}

}  // namespace tey
