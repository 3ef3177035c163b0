// The two parties of a flow as the judge takes them: the process that owns it and where it
// goes, each as the platform knows it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "destination/local_destination.h"
#include "ownership/process_layer.h"

namespace tey {

struct FlowOwner {
  // Below 1: the flow names no process. None: the audit token's, asked of the platform only
  // once the owner is needed (never for a flow to a local destination).
  std::optional<std::int32_t> pid = std::nullopt;
  // Its effective user, where the caller knows it; otherwise it is asked of the audit token,
  // and only while some user has blocks of their own. Where owners are identified by their
  // application IDs (Linux), the user the identifier read with them counts instead.
  std::optional<std::uint32_t> euid = std::nullopt;
  // Which process of that pid it is, where the platform tells (Linux: the start in clock ticks
  // since boot and the execs since): the judge decides by pid, and a caller that keeps a
  // verdict for the process keeps it with these.
  std::optional<std::uint64_t> startTime = std::nullopt;
  std::optional<std::uint32_t> execCount = std::nullopt;
  // Where the platform has one (macOS, and replayed traces of it): paths and code signatures
  // are asked by token, which names one process for good.
  std::optional<AuditToken> auditToken = std::nullopt;
};

struct Destination {
  // The remote address, where known: its bytes in network order, IPv4 in the first four.
  std::optional<AddressFamily> family = std::nullopt;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  // The remote host as the platform writes it (a name, or an address as text), where it gives
  // one. A view: it must outlive the call it is passed to, and is not kept.
  std::optional<std::string_view> host = std::nullopt;

  static Destination ipv4(std::span<const std::uint8_t, 4> bytes, std::uint16_t port);
  static Destination ipv6(std::span<const std::uint8_t, 16> bytes, std::uint16_t port);
  static Destination named(std::string_view host, std::uint16_t port = 0);
  // The address's own bytes: 4, 16, or none.
  std::span<const std::uint8_t> addressBytes() const;
};

// Local, link-local or private (the destination room's rules): by the address where one is
// given, else by the host's text; neither: not local.
bool isLocalDestination(const Destination& destination);

}  // namespace tey
