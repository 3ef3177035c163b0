// Host texts, executable paths, cgroup files, unit names, desktop files and .flatpak-info come
// from other applications and users: none may crash a decision.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/split_text.h"
#include "destination/local_destination.h"
#include "destination/remote_host.h"
#include "ownership/app_bundle_path.h"
#include "platform/linux/identity/desktop_entries.h"
#include "platform/linux/identity/unit_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tey::isLocalDestination(text);
  tey::FlowEndpoints flow;
  flow.remoteFlowEndpoint = tey::FlowEndpoints::HostPort{std::string(text), 443};
  // The host is a view into the flow's own text, so flow must stay alive while it is used.
  if (const auto host = tey::remoteHost(flow)) tey::isLocalDestination(*host);
  if (const auto bundle = tey::appBundlePath(text)) {
    // The trap ends the run as a crash, which is how the fuzzer notices a broken rule. Emptiness
    // is tested first because front() on an empty text is undefined.
    if (bundle->empty() || bundle->front() != '/' || !bundle->ends_with(".app")) __builtin_trap();
  }
  for (const auto piece : tey::splitText(text, '/')) {
    if (piece.empty()) __builtin_trap();
  }
  if (const auto path = tey::cgroupPathOf(text)) {
    if (const auto unit = tey::userUnitOf(*path)) {
      if (const auto app = tey::appUnitOf(*unit); app && app->id.empty()) __builtin_trap();
    }
    tey::isSystemService(*path);
  }
  // The raw text goes in again here because the chain above reaches appUnitOf only with a unit
  // taken from a cgroup path.
  tey::appUnitOf(text);
  tey::snapIdOfUnit(text);
  tey::snapIdOfAppArmorLabel(text);
  tey::parseFlatpakInfo(text);
  tey::parseDesktopEntry(text);
  if (const auto id = tey::desktopFileId(text); id && id->empty()) __builtin_trap();
  return 0;
}
