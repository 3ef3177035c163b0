// The first packet of every incoming connection is parsed, so anyone on the network feeds the
// packet parser: IPv4 and IPv6 with any extension chain, cut short or claiming to be longer.
// The first input byte says the direction and how much of the packet the queue copied.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/live/core/packet_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool inbound = data[0] & 1;
  // The packet's whole length: the bytes at hand, or more, as a copy range cuts it.
  const std::uint64_t extra = (data[0] >> 1) * 997u;
  const std::uint8_t* packet = data + 1;
  const auto captured = static_cast<std::uint32_t>(size - 1);
  const auto headers = tey::readPacketHeaders(packet, captured, captured + extra, inbound);
  if (!headers) return 0;
  using Transport = tey::PacketHeaders::Transport;
  const auto& ends = headers->ends;
  if (ends.family != AF_INET && ends.family != AF_INET6) __builtin_trap();
  if (headers->payload > captured + extra) __builtin_trap();
  if (headers->opensConnection && headers->transport != Transport::tcp) __builtin_trap();
  // Ports only where a transport has them; an echo's identifier is its local port.
  const bool ported = headers->transport == Transport::tcp || headers->transport == Transport::udp;
  if (!ported && ends.remotePort != 0) __builtin_trap();
  if (!ported && headers->transport != Transport::echo && ends.localPort != 0) __builtin_trap();
  // Only what could not be read is cut short.
  if (headers->cutShort && headers->transport != Transport::unreadable) __builtin_trap();
  return 0;
}
