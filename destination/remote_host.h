// The remote end of a socket flow as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tey {

// What a flow offers about its remote end, as the host hands it over.
struct FlowEndpoints {
  struct HostPort {  // the new-style endpoint of kind host-and-port
    std::string hostDescription;
    std::uint16_t port = 0;
    bool operator==(const HostPort&) const = default;
  };
  struct HostEndpoint {  // the old-style host endpoint
    std::string hostname;
    bool operator==(const HostEndpoint&) const = default;
  };
  struct OtherKind {
    bool operator==(const OtherKind&) const = default;
  };

  bool osAtLeast15 = true;  // the running system is 15.0.0 or later
  std::variant<std::monostate, HostPort, OtherKind> remoteFlowEndpoint;
  std::variant<std::monostate, HostEndpoint, OtherKind> remoteEndpoint;
  std::optional<std::string> remoteHostname;
  bool operator==(const FlowEndpoints&) const = default;
};

// A view into the flow's own text; valid as long as the flow is.
std::optional<std::string_view> remoteHost(const FlowEndpoints& flow);

}  // namespace tey
