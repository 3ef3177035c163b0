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
  };
  struct HostEndpoint {  // the old-style host endpoint
    std::string hostname;
  };
  struct OtherKind {};

  bool osAtLeast15 = true;  // the running system is 15.0.0 or later
  std::variant<std::monostate, HostPort, OtherKind> remoteFlowEndpoint;
  std::variant<std::monostate, HostEndpoint, OtherKind> remoteEndpoint;
  std::optional<std::string> remoteHostname;
};

// A view into the flow's own text; valid as long as the flow is.
std::optional<std::string_view> remoteHost(const FlowEndpoints& flow);

}  // namespace tey
