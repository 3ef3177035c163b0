/*
 * Builds destinations from raw address bytes or host text and tells whether one is local. The
 * family field is the switch: the address bytes count only once it is set.
 */
#include "judge/flow.h"

#include <algorithm>

namespace tey {

Destination Destination::ipv4(std::span<const std::uint8_t, 4> bytes, std::uint16_t port) {
  Destination destination;
  destination.family = AddressFamily::ipv4;
  // Fills the first four of the sixteen bytes; the other twelve stay zero from the initializer.
  std::copy(bytes.begin(), bytes.end(), destination.address.begin());
  destination.port = port;
  return destination;
}

Destination Destination::ipv6(std::span<const std::uint8_t, 16> bytes, std::uint16_t port) {
  Destination destination;
  destination.family = AddressFamily::ipv6;
  std::copy(bytes.begin(), bytes.end(), destination.address.begin());
  destination.port = port;
  return destination;
}

Destination Destination::named(std::string_view host, std::uint16_t port) {
  Destination destination;
  // Leaves family unset, so addressBytes() gives an empty span and locality is judged from this
  // text.
  destination.host = host;
  destination.port = port;
  return destination;
}

std::span<const std::uint8_t> Destination::addressBytes() const {
  if (!family) return {};
  return std::span<const std::uint8_t>(address).first(*family == AddressFamily::ipv4 ? 4 : 16);
}

bool isLocalDestination(const Destination& destination) {
  if (destination.family)
    return isLocalDestination(*destination.family, destination.addressBytes());
  return destination.host && isLocalDestination(*destination.host);
}

}  // namespace tey
