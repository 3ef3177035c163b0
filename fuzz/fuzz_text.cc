// Host texts and executable paths come from other applications: none may crash a decision.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/split_text.h"
#include "destination/local_destination.h"
#include "destination/remote_host.h"
#include "ownership/app_bundle_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tey::isLocalDestination(text);
  tey::FlowEndpoints flow;
  flow.remoteFlowEndpoint = tey::FlowEndpoints::HostPort{std::string(text), 443};
  if (const auto host = tey::remoteHost(flow)) tey::isLocalDestination(*host);
  if (const auto bundle = tey::appBundlePath(text)) {
    if (bundle->empty() || bundle->front() != '/' || !bundle->ends_with(".app")) __builtin_trap();
  }
  for (const auto piece : tey::splitText(text, '/')) {
    if (piece.empty()) __builtin_trap();
  }
  return 0;
}
