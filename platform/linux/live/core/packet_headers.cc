/*
 * Turns the raw bytes of an IP packet into connection ends, a transport kind and a payload size.
 * readPacketHeaders takes the IP version from the first four bits, fills in the addresses and, for
 * IPv6, has walkIpv6 follow the header chain to the transport. Lengths are checked against the
 * captured bytes before fields are read. When the transport cannot be reached, the addresses are
 * still returned and the transport keeps its unreadable default. No state is kept between calls.
 */
#include "platform/linux/live/core/packet_headers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace tey {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// IPv6: from the fixed header through the extension headers to the transport's protocol and
// offset. False when the chain cannot be walked to a transport header.
bool walkIpv6(const std::uint8_t* bytes, std::uint32_t captured, int& protocol,
              std::uint32_t& offset, bool& cutShort) {
  // Marks the one kind of failure that more captured bytes could have cured; a later fragment, a
  // missing next header or an overlong chain returns false with cutShort unset.
  const auto cut = [&] {
    cutShort = true;
    return false;
  };
  int next = bytes[6];
  offset = 40;
  for (int hops = 0; hops < 16; ++hops) {
    switch (next) {
      case IPPROTO_HOPOPTS:
      case IPPROTO_ROUTING:
      case IPPROTO_DSTOPTS: {
        if (captured < offset + 8) return cut();
        next = bytes[offset];
        // The length field counts 8-byte units after the first, so a value of 2 means 24 bytes.
        // The new offset may lie past the copy; the next captured check, here or in the caller,
        // catches that.
        offset += (bytes[offset + 1] + 1u) * 8u;
        break;
      }
      case IPPROTO_FRAGMENT: {
        if (captured < offset + 8) return cut();
        // A later fragment carries no transport header; its connection is decided by the first.
        if ((be16(bytes + offset + 2) & 0xfff8) != 0) return false;
        next = bytes[offset];
        offset += 8;
        break;
      }
      case IPPROTO_AH: {
        if (captured < offset + 8) return cut();
        next = bytes[offset];
        // Unlike the other extension headers, this one counts 4-byte units less two: a field of 1
        // means 12 bytes.
        offset += (bytes[offset + 1] + 2u) * 4u;
        break;
      }
      case IPPROTO_NONE:
        return false;
      default:
        protocol = next;
        return true;
    }
  }
  return false;  // a chain this long is not a real packet
}

// Separates "other" from "unreadable": a number not listed here might be an extension header the
// walk does not know, with a transport hidden behind it.
bool isKnownFinal(int protocol) {
  return protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6 || protocol == IPPROTO_IGMP ||
         protocol == IPPROTO_ESP || protocol == IPPROTO_GRE || protocol == IPPROTO_SCTP ||
         protocol == IPPROTO_UDPLITE || protocol == IPPROTO_IPIP || protocol == IPPROTO_IPV6 ||
         protocol == IPPROTO_PIM;
}

}  // namespace

std::size_t ConnectionEndsHash::operator()(const ConnectionEnds& ends) const {
  // Unused address bytes stay zero for IPv4, so equal ends hash alike over all 16.
  std::size_t h = static_cast<std::size_t>(ends.family * 31 + ends.protocol);
  for (const auto byte : ends.localAddress) h = h * 131 + byte;
  for (const auto byte : ends.remoteAddress) h = h * 131 + byte;
  return h * 65599 + (static_cast<std::size_t>(ends.localPort) << 16 | ends.remotePort);
}

std::optional<PacketHeaders> readPacketHeaders(const std::uint8_t* bytes, std::uint32_t captured,
                                               std::uint64_t total, bool inbound) {
  if (captured < 20) return std::nullopt;
  PacketHeaders out;
  ConnectionEnds& ends = out.ends;
  const std::uint8_t* source = nullptr;
  const std::uint8_t* destination = nullptr;
  std::size_t addressBytes = 4;
  std::uint32_t transport = 0;
  bool reached = false;
  if ((bytes[0] >> 4) == 4) {
    ends.family = AF_INET;
    source = bytes + 12;
    destination = bytes + 16;
    transport = (bytes[0] & 0xf) * 4u;
    ends.protocol = bytes[9];
    // The mask leaves out the flag bits, so a first fragment with more to follow is still read. A
    // first byte of 0x45 gives a 20-byte header; a length below 20 is malformed.
    reached = transport >= 20 && (be16(bytes + 6) & 0x1fff) == 0;  // not a later fragment
  } else if ((bytes[0] >> 4) == 6 && captured >= 40) {
    ends.family = AF_INET6;
    source = bytes + 8;
    destination = bytes + 24;
    addressBytes = 16;
    reached = walkIpv6(bytes, captured, ends.protocol, transport, out.cutShort);
  } else {
    return std::nullopt;
  }
  std::memcpy(ends.localAddress.data(), inbound ? destination : source, addressBytes);
  std::memcpy(ends.remoteAddress.data(), inbound ? source : destination, addressBytes);
  if (!reached) return out;

  const bool tcp = ends.protocol == IPPROTO_TCP;
  const bool udp = ends.protocol == IPPROTO_UDP || ends.protocol == IPPROTO_UDPLITE;
  const int icmpProtocol = ends.family == AF_INET ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  const bool icmp = ends.protocol == icmpProtocol;
  if (icmp && captured >= transport + 8) {
    // Our echo requests and the replies to them belong to a ping socket; an echo request that
    // comes in is answered by the kernel itself.
    const std::uint8_t type = bytes[transport];
    const std::uint8_t request = ends.family == AF_INET ? 8 : 128;
    const std::uint8_t reply = ends.family == AF_INET ? 0 : 129;
    if (type == (inbound ? reply : request)) {
      out.transport = PacketHeaders::Transport::echo;
      ends.localPort = be16(bytes + transport + 4);
      out.payload = total > transport + 8 ? total - transport - 8 : 0;
      return out;
    }
  } else if (icmp) {
    out.cutShort = true;
    return out;
  }
  if (!tcp && !udp) {
    out.transport = isKnownFinal(ends.protocol) ? PacketHeaders::Transport::other
                                                : PacketHeaders::Transport::unreadable;
    return out;
  }
  // The fixed header is enough: TCP options need not be captured, as their size comes from the
  // data offset.
  if (captured < transport + (tcp ? 20u : 8u)) {
    out.cutShort = true;
    return out;
  }
  const std::uint8_t* l4 = bytes + transport;
  const std::uint16_t sport = be16(l4);
  const std::uint16_t dport = be16(l4 + 2);
  ends.localPort = inbound ? dport : sport;
  ends.remotePort = inbound ? sport : dport;
  out.transport = tcp ? PacketHeaders::Transport::tcp : PacketHeaders::Transport::udp;
  const std::uint64_t headers = transport + (tcp ? (l4[12] >> 4) * 4u : 8u);
  // Measured from the whole length, not the captured one. With 20 bytes each of IPv4 and TCP
  // header, a total of 1040 gives 1000. The comparison keeps the unsigned subtraction from
  // wrapping.
  out.payload = total > headers ? total - headers : 0;
  if (tcp) {
    const std::uint8_t flags = l4[13];
    out.opensConnection = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  }
  return out;
}

}  // namespace tey
