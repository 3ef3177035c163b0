// The Linux command's platform: its own verbs, the running filter as the block list's one
// writer, the block list file and systemd's calendar. tey-filter-ctl and the window share it.
#pragma once

#include "companion/companion_verbs.h"

namespace tey {

// Stateless: one serves every run, on any thread. The filter settles whose a block is, so it
// names no caller; root's own edits of the file are everyone's.
class LinuxCtlPlatform final : public CtlPlatform {
 public:
  CommandPlatform platform() const override;
  std::unique_ptr<BlockListStore> store(const CtlOptions& options) const override;
  WallTime now() const override;
  std::optional<CtlAnswer> verb(Verb verb, const CtlOptions& options, BlockListStore& store,
                                CtlStreams io) const override;
  std::optional<CtlAnswer> first(const CtlOptions& options, CtlStreams io) const override;
  Window window(const std::string& calendar, WallDuration length, WallTime now) const override;
  std::optional<std::uint32_t> userId(const std::string& name) const override;
  std::string userName(std::uint32_t uid) const override;
  std::optional<std::vector<InstalledRow>> installedApps() const override;
};

const CtlPlatform& linuxCtlPlatform();

}  // namespace tey
