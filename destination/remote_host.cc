/*
 * Picks the text that names a flow's remote end: the endpoint for the running system's version if
 * it is a host, otherwise the flow's separate hostname.
 */
#include "destination/remote_host.h"

#include "common/split_text.h"

namespace tey {

std::optional<std::string_view> remoteHost(const FlowEndpoints& flow) {
  if (flow.osAtLeast15) {
    if (const auto* hostPort = std::get_if<FlowEndpoints::HostPort>(&flow.remoteFlowEndpoint)) {
      // The first piece between "%" characters: a scoped address loses its scope.
      std::optional<std::string_view> first;
      forEachPiece(hostPort->hostDescription, '%', [&](std::string_view piece) {
        first = piece;
        return false;
      });
      // Returned even when no piece was found, so "" and "%%%" give nullopt and never fall through
      // to remoteHostname.
      return first;
    }
  } else if (const auto* host = std::get_if<FlowEndpoints::HostEndpoint>(&flow.remoteEndpoint)) {
    return std::string_view(host->hostname);
  }
  if (flow.remoteHostname) return std::string_view(*flow.remoteHostname);
  return std::nullopt;
}

}  // namespace tey
