// `why PID` on macOS: the ownership chain the filter itself follows (pid -> executable path ->
// outermost application bundle -> its Info.plist's bundle identifier, else its code signature's),
// its exemptions, and the verdict against the block list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "blocklist/filter_block_list.h"
#include "companion/companion_verbs.h"
#include "ownership/process_layer.h"
#include "provider/verdict.h"

namespace tey {

struct BundleOwner {
  std::int32_t pid = 0;
  std::optional<std::string> path;
  std::optional<std::string> bundlePath;
  std::optional<std::string> bundleIdentifier;
  // The identifier is the code signature's: the Info.plist gives none.
  bool fromSignature = false;
  DecidedBy step = DecidedBy::noOwner;   // no-owner, own-product, system-location, blocked, ...
  std::optional<WallTime> blockedUntil;  // the block's end, when one is in force
};

BundleOwner explainBundleOwner(const ProcessLayer& processes,
                               std::shared_ptr<const InfoPlistReader> files, std::int32_t pid,
                               const ExpiryMap& blocks, WallTime now);

// Prints the chain as text or JSON; 0.
int printBundleOwner(const BundleOwner& owner, bool json, WallTime now, CtlStreams io);

}  // namespace tey
