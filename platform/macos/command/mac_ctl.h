// The Mac command's platform: the block list in the system's filter configuration, and the
// verbs that install, remove and describe the system extension. The command and the menu-bar
// app share it.
#pragma once

#include "companion/companion_verbs.h"

namespace tey {

// One serves every run, the menu-bar app's threads among them: it keeps no state of its own (the
// filter preferences it edits are the system's, and outlive it).
class MacCtlPlatform final : public CtlPlatform {
 public:
  CommandPlatform platform() const override;
  std::unique_ptr<BlockListStore> store(const CtlOptions& options) const override;
  WallTime now() const override;
  std::optional<CtlAnswer> verb(Verb verb, const CtlOptions& options, BlockListStore& store,
                                CtlStreams io) const override;
  // Before a verb saves: the right its change needs of the person running the command.
  std::optional<CtlAnswer> first(const CtlOptions& options, CtlStreams io) const override;
  std::optional<std::uint32_t> userId(const std::string& name) const override;
  std::string userName(std::uint32_t uid) const override;
  // The bundles in /Applications and ~/Applications, and in the folders directly inside them.
  std::optional<std::vector<InstalledRow>> installedApps() const override;
  // The person running the command: a block without --user or --everyone is theirs.
  std::optional<std::uint32_t> caller() const override;
};

const CtlPlatform& macCtlPlatform();

}  // namespace tey
