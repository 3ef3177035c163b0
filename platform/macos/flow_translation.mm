#import "platform/macos/flow_translation.h"

#include <cstdlib>

#include "platform/macos/sdk_surface.h"

namespace tey::macos {

FilterFlow filterFlowFrom(NEFilterFlow* flow) {
  FilterFlow out;
  NSData* token = flow.sourceAppAuditToken;
  if (token != nil) {
    const auto* bytes = static_cast<const std::uint8_t*>(token.bytes);
    out.sourceAppAuditToken = std::vector<std::uint8_t>(bytes, bytes + token.length);
  }
  out.isSocketFlow = [flow isKindOfClass:[NEFilterSocketFlow class]];
  if (!out.isSocketFlow) return out;
  NEFilterSocketFlow* socket = (NEFilterSocketFlow*)flow;
  // The remote end as the newest property that both the SDK and the running system have; the
  // core reads the one that was filled.
  bool newest = false;
#if TEY_SDK_HAS_MACOS15
  if (@available(macOS 15.0, *)) {
    newest = true;
    nw_endpoint_t remote = socket.remoteFlowEndpoint;
    if (remote != nil) {
      switch (nw_endpoint_get_type(remote)) {
        case nw_endpoint_type_host: {
          const char* name = nw_endpoint_get_hostname(remote);
          out.endpoints.remoteFlowEndpoint =
              FlowEndpoints::HostPort{name ? name : "", nw_endpoint_get_port(remote)};
          break;
        }
        case nw_endpoint_type_address: {
          char* address = nw_endpoint_copy_address_string(remote);
          out.endpoints.remoteFlowEndpoint =
              FlowEndpoints::HostPort{address ? address : "", nw_endpoint_get_port(remote)};
          std::free(address);
          break;
        }
        default:
          out.endpoints.remoteFlowEndpoint = FlowEndpoints::OtherKind{};
      }
    }
  }
#endif
  out.endpoints.osAtLeast15 = newest;
#if TEY_RUNS_BEFORE_MACOS15
  if (!newest) {
    NWEndpoint* remote = socket.remoteEndpoint;
    if ([remote isKindOfClass:[NWHostEndpoint class]]) {
      NSString* hostname = ((NWHostEndpoint*)remote).hostname;
      const char* text = hostname.UTF8String;
      out.endpoints.remoteEndpoint = FlowEndpoints::HostEndpoint{text ? text : ""};
    } else if (remote != nil) {
      out.endpoints.remoteEndpoint = FlowEndpoints::OtherKind{};
    }
  }
#endif
  NSString* hostname = socket.remoteHostname;
  if (hostname != nil) {
    const char* text = hostname.UTF8String;
    out.endpoints.remoteHostname = std::string(text ? text : "");
  }
  return out;
}

NEFilterNewFlowVerdict* platformVerdict(const NewFlowVerdict& verdict) {
  switch (verdict.kind) {
    case NewFlowVerdict::Kind::allow:
      return [NEFilterNewFlowVerdict allowVerdict];
    case NewFlowVerdict::Kind::drop:
      return [NEFilterNewFlowVerdict dropVerdict];
    case NewFlowVerdict::Kind::filterData:
      return [NEFilterNewFlowVerdict filterDataVerdictWithFilterInbound:verdict.filterInbound
                                                       peekInboundBytes:verdict.peekInboundBytes
                                                         filterOutbound:verdict.filterOutbound
                                                      peekOutboundBytes:verdict.peekOutboundBytes];
  }
  return [NEFilterNewFlowVerdict allowVerdict];
}

NEFilterDataVerdict* completeVerdict(const DataVerdict& verdict) {
  if (verdict.kind == DataVerdict::Kind::drop) return [NEFilterDataVerdict dropVerdict];
  return [NEFilterDataVerdict allowVerdict];
}

NEFilterDataVerdict* platformVerdict(const DataVerdict& verdict) {
  if (verdict.kind == DataVerdict::Kind::drop) return [NEFilterDataVerdict dropVerdict];
  return [NEFilterDataVerdict dataVerdictWithPassBytes:verdict.passBytes
                                             peekBytes:verdict.peekBytes];
}

}  // namespace tey::macos
