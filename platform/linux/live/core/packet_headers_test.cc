/*
 * Checks readPacketHeaders against packets built by hand, byte by byte. Small builders make the
 * transport and extension headers, ipv4() and ipv6() put an IP header in front, and read() passes
 * the result on with a chosen direction and total length. The first test runs a table of header
 * chains, the second covers the direction of echoes, and the third covers address order, payload
 * size and input that is refused. Both IP builders use addresses ending in 2 for the source and 1
 * for the destination, so a swap of the ends shows.
 */
#include "platform/linux/live/core/packet_headers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace tey {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Transport = PacketHeaders::Transport;

// TCP from port 40000 to 443 with the given flags, or UDP from 40000 to 53.
Bytes tcp(std::uint8_t flags) {
  Bytes h(20, 0);
  // 0x9c40 is 40000 and 0x01bb is 443. The upper half of byte 12 is the header length in 4-byte
  // words, so 5 means 20 bytes with no options.
  h[0] = 0x9c, h[1] = 0x40, h[2] = 0x01, h[3] = 0xbb, h[12] = 5 << 4, h[13] = flags;
  return h;
}
Bytes udp() { return {0x9c, 0x40, 0x00, 0x35, 0, 8, 0, 0}; }

// The fragment argument is the raw flags-and-offset field: 0x0010 is an offset of 16 units, or 128
// bytes. The total length and checksum stay zero, since the reader takes the length as an argument
// and checks neither.
Bytes ipv4(std::uint8_t protocol, const Bytes& transport, std::uint16_t fragment = 0) {
  Bytes p = {0x45,
             0,
             0,
             0,
             0,
             0,
             static_cast<std::uint8_t>(fragment >> 8),
             static_cast<std::uint8_t>(fragment),
             64,
             protocol,
             0,
             0,
             198,
             18,
             0,
             2,
             198,
             18,
             0,
             1};
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

// An extension header: next header, its length field and padding to its size.
Bytes extension(std::uint8_t next, std::size_t size, std::uint8_t lengthField) {
  // The bytes after the first two stay zero, so a fragment header made this way has offset 0 and
  // counts as a first fragment. The size and the length field are given apart so that a case can
  // make them disagree.
  Bytes h(size, 0);
  h[0] = next;
  h[1] = lengthField;
  return h;
}

Bytes ipv6(std::uint8_t first, const std::vector<Bytes>& chain) {
  Bytes p(40, 0);
  p[0] = 0x60, p[6] = first, p[7] = 64;
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 2;    // 2001:db8::2
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 1;  // 2001:db8::1
  for (const auto& piece : chain) p.insert(p.end(), piece.begin(), piece.end());
  return p;
}

// The extra bytes are added to the total alone and are absent from the buffer, as when the queue
// copies just the start of a packet.
std::optional<PacketHeaders> read(const Bytes& packet, bool inbound = false,
                                  std::uint64_t extra = 0) {
  return readPacketHeaders(packet.data(), static_cast<std::uint32_t>(packet.size()),
                           packet.size() + extra, inbound);
}

TEST(PacketHeaders, WalksEveryHeaderAnUnprivilegedSenderCanAdd) {
  struct Case {
    const char* name;
    Bytes packet;
    Transport transport;
    bool opens = false;
    bool cut = false;  // unreadable only because the copy ends too soon
  };
  Bytes echoRequest = {8, 0, 0, 0, 0x9c, 0x40, 0, 1};  // identifier 40000
  Bytes echoRequest6 = echoRequest;
  echoRequest6[0] = 128;
  Bytes fragmentFirst = extension(IPPROTO_UDP, 8, 0);
  Bytes fragmentLater = extension(IPPROTO_UDP, 8, 0);
  fragmentLater[2] = 0x05, fragmentLater[3] = 0xa8;  // offset 181 * 8
  // In "header longer than the packet", a length field of 200 moves the offset from 40 to 1648 in
  // a 68-byte packet, so the TCP check reports it as cut short. "Endless chain" has all its bytes
  // present but 40 headers against a limit of 16 hops, so it is unreadable without being cut.
  // Protocol 253 ends the walk as if it were a transport, then fails the list of known final
  // protocols.
  const Case cases[] = {
      {"ipv4 tcp syn", ipv4(IPPROTO_TCP, tcp(0x02)), Transport::tcp, true},
      {"ipv4 tcp syn-ack", ipv4(IPPROTO_TCP, tcp(0x12)), Transport::tcp},
      {"ipv4 udp", ipv4(IPPROTO_UDP, udp()), Transport::udp},
      {"ipv4 icmp", ipv4(IPPROTO_ICMP, Bytes(8, 0)), Transport::other},
      {"ipv4 later fragment", ipv4(IPPROTO_UDP, udp(), 0x0010), Transport::unreadable},
      {"ipv4 cut off", ipv4(IPPROTO_TCP, Bytes(10, 0)), Transport::unreadable, false, true},
      {"ipv4 udp-lite", ipv4(IPPROTO_UDPLITE, udp()), Transport::udp},
      {"ipv4 echo request", ipv4(IPPROTO_ICMP, echoRequest), Transport::echo},
      {"ipv4 icmp cut off", ipv4(IPPROTO_ICMP, Bytes(4, 8)), Transport::unreadable, false, true},
      {"ipv6 echo request", ipv6(IPPROTO_ICMPV6, {echoRequest6}), Transport::echo},
      {"ipv6 udp-lite", ipv6(IPPROTO_UDPLITE, {udp()}), Transport::udp},
      {"ipv6 tcp", ipv6(IPPROTO_TCP, {tcp(0x02)}), Transport::tcp, true},
      {"hop-by-hop", ipv6(IPPROTO_HOPOPTS, {extension(IPPROTO_TCP, 8, 0), tcp(0x02)}),
       Transport::tcp, true},
      {"routing type 4, 24 bytes", ipv6(IPPROTO_ROUTING, {extension(IPPROTO_UDP, 24, 2), udp()}),
       Transport::udp},
      {"destination options", ipv6(IPPROTO_DSTOPTS, {extension(IPPROTO_TCP, 16, 1), tcp(0x10)}),
       Transport::tcp},
      {"all three",
       ipv6(IPPROTO_HOPOPTS, {extension(IPPROTO_DSTOPTS, 8, 0), extension(IPPROTO_ROUTING, 8, 0),
                              extension(IPPROTO_UDP, 8, 0), udp()}),
       Transport::udp},
      {"first fragment", ipv6(IPPROTO_FRAGMENT, {fragmentFirst, udp()}), Transport::udp},
      {"later fragment", ipv6(IPPROTO_FRAGMENT, {fragmentLater, udp()}), Transport::unreadable},
      {"authentication header", ipv6(IPPROTO_AH, {extension(IPPROTO_TCP, 12, 1), tcp(0x02)}),
       Transport::tcp, true},
      {"icmpv6", ipv6(IPPROTO_ICMPV6, {Bytes(8, 0)}), Transport::other},
      {"unknown header", ipv6(253, {extension(IPPROTO_TCP, 8, 0), tcp(0x02)}),
       Transport::unreadable},
      {"no next header", ipv6(IPPROTO_NONE, {}), Transport::unreadable},
      {"chain cut off", ipv6(IPPROTO_HOPOPTS, {extension(IPPROTO_TCP, 4, 0)}),
       Transport::unreadable, false, true},
      {"header longer than the packet",
       ipv6(IPPROTO_ROUTING, {extension(IPPROTO_TCP, 8, 200), tcp(0x02)}), Transport::unreadable,
       false, true},
      {"endless chain", ipv6(IPPROTO_DSTOPTS, std::vector<Bytes>(40, extension(60, 8, 0))),
       Transport::unreadable},
  };
  for (const auto& c : cases) {
    const auto headers = read(c.packet);
    // Even an unreadable transport must yield a value here, as the IP header itself is whole; the
    // assertion also guards the dereferences below.
    ASSERT_TRUE(headers) << c.name;
    EXPECT_EQ(headers->transport, c.transport) << c.name;
    EXPECT_EQ(headers->opensConnection, c.opens) << c.name;
    EXPECT_EQ(headers->cutShort, c.cut) << c.name;
    if (c.transport == Transport::echo) {
      EXPECT_EQ(headers->ends.localPort, 40000) << c.name;
    }
    if (c.transport == Transport::tcp || c.transport == Transport::udp) {
      EXPECT_EQ(headers->ends.localPort, 40000) << c.name;
      EXPECT_EQ(headers->ends.remotePort, c.transport == Transport::tcp ? 443 : 53) << c.name;
    }
  }
}

// Our echo requests and the replies to them are a ping socket's; a request that comes in, and
// the kernel's reply to it, are nobody's.
TEST(PacketHeaders, AnEchoIsAPingSocketsOnlyInItsOwnDirection) {
  struct Case {
    int protocol;
    std::uint8_t type;
    bool inbound;
    Transport transport;
  };
  // Each family has its request and reply in both directions, except that 135, an ICMPv6 type that
  // is no echo, stands in the last place.
  const Case cases[] = {
      {IPPROTO_ICMP, 8, false, Transport::echo},     {IPPROTO_ICMP, 0, true, Transport::echo},
      {IPPROTO_ICMP, 8, true, Transport::other},     {IPPROTO_ICMP, 0, false, Transport::other},
      {IPPROTO_ICMPV6, 128, false, Transport::echo}, {IPPROTO_ICMPV6, 129, true, Transport::echo},
      {IPPROTO_ICMPV6, 128, true, Transport::other}, {IPPROTO_ICMPV6, 135, false, Transport::other},
  };
  for (const auto& c : cases) {
    const Bytes echo = {c.type, 0, 0, 0, 0x12, 0x34, 0, 7};
    const auto packet =
        c.protocol == IPPROTO_ICMP ? ipv4(IPPROTO_ICMP, echo) : ipv6(IPPROTO_ICMPV6, {echo});
    const auto headers = read(packet, c.inbound);
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->transport, c.transport) << int{c.type} << (c.inbound ? " in" : " out");
    if (c.transport == Transport::echo) {
      EXPECT_EQ(headers->ends.localPort, 0x1234);
      // An echo has a single identifier, kept as the local port, so the remote port stays at zero.
      EXPECT_EQ(headers->ends.remotePort, 0);
    }
  }
}

TEST(PacketHeaders, NamesTheEndsByDirectionAndCountsThePayload) {
  const auto out = read(ipv4(IPPROTO_TCP, tcp(0x10)), false, 1000);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ends.family, AF_INET);
  EXPECT_EQ(out->ends.localAddress[3], 2);
  EXPECT_EQ(out->ends.remoteAddress[3], 1);
  EXPECT_EQ(out->payload, 1000u);
  // The headers take 40 + 8 + 8 = 56 bytes of a total of 133, which leaves 77. Being inbound, the
  // packet's destination, ending in 1 with port 53, becomes the local end.
  const auto in = read(ipv6(IPPROTO_ROUTING, {extension(IPPROTO_UDP, 8, 0), udp()}), true, 77);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ends.family, AF_INET6);
  EXPECT_EQ(in->ends.localAddress[15], 1);
  EXPECT_EQ(in->ends.remoteAddress[15], 2);
  EXPECT_EQ(in->ends.localPort, 53);
  EXPECT_EQ(in->ends.remotePort, 40000);
  EXPECT_EQ(in->payload, 77u);
  // In order: no bytes at all, one byte short of an IPv4 header, version 5, and version 6 with
  // fewer than the 40 bytes its header needs.
  for (const Bytes& junk : {Bytes{}, Bytes(19, 0x45), Bytes(40, 0x50), Bytes(30, 0x60)}) {
    EXPECT_FALSE(read(junk));
  }
}

}  // namespace
}  // namespace tey
