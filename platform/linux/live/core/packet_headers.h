// The ends of a connection and the size of its payload, read from a packet's IP and transport
// headers as the queue copies them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tey {

// A connection by its ends, as this host sees them.
struct ConnectionEnds {
  int family = 0;    // AF_INET or AF_INET6
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP (or another transport's number)
  std::array<std::uint8_t, 16> localAddress{};
  std::uint16_t localPort = 0;  // host order
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t remotePort = 0;
  bool operator==(const ConnectionEnds&) const = default;
};

struct ConnectionEndsHash {
  std::size_t operator()(const ConnectionEnds& ends) const;
};

struct PacketHeaders {
  enum class Transport {
    tcp,
    udp,         // UDP and UDP-Lite, whose headers begin alike
    echo,        // an ICMP echo of a ping socket: the echo's identifier is the local port
    other,       // a final protocol that no socket flow carries (ICMP, say)
    unreadable,  // the transport header is missing, cut off, or behind a chain we cannot walk
  };
  // The protocol is the transport's number when it was reached; the ports only for TCP/UDP.
  ConnectionEnds ends;
  Transport transport = Transport::unreadable;
  // Unreadable because the copy ends before the transport header does (a long header chain):
  // such a packet cannot be decided at all.
  bool cutShort = false;
  std::uint64_t payload = 0;     // transport payload bytes
  bool opensConnection = false;  // a TCP SYN without ACK: always a connection of its own
};

// A packet as the queue hands it over, before its verdict.
struct QueuedPacket {
  std::uint32_t id = 0;
  bool inbound = false;
  std::uint32_t mark = 0;
  std::uint32_t ifindex = 0;  // the interface the packet came in on or goes out of
  PacketHeaders headers;
  const ConnectionEnds& key() const { return headers.ends; }
};

// Nothing for what is not IPv4 or IPv6. IPv6 extension headers (hop-by-hop, routing,
// destination options, fragment, authentication) are walked to the transport header; a
// non-first fragment, an unknown header or a cut-off chain is unreadable, never "other".
// captured: the bytes at hand; total: the packet's whole length.
std::optional<PacketHeaders> readPacketHeaders(const std::uint8_t* bytes, std::uint32_t captured,
                                               std::uint64_t total, bool inbound);

}  // namespace tey
