// Who may change the block list on a Mac. Only code signed by the product's team can change its
// filter configuration, so a right of the system's authorization database that the command
// holds before it saves is a real boundary: a person may block themselves; blocking anyone else
// and ending a block early take an administrator's name and password, as polkit asks on Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blocklist/filter_block_list.h"
#include "companion/block_list_store.h"
#include "companion/companion_verbs.h"
#include "companion/control_protocol.h"

namespace tey {

inline constexpr std::string_view kBlockOthersRight = "com.pelmo.tey.block-others";
inline constexpr std::string_view kUnblockRight = "com.pelmo.tey.unblock";

struct RightDefinition {
  std::string_view name;
  std::string_view rule;  // a rule of the authorization database
  // What the system's dialog says it is for.
  std::string_view prompt;
};

// Both rights, each granted on an administrator's name and password; defined at install.
std::span<const RightDefinition> companionRights();
const RightDefinition* companionRight(std::string_view name);

// The right a settled request needs of its caller, given the block list now: none for what
// changes nothing (a list, an unblock of what is not blocked), for a person's block of their
// own, or for root (who is past every check of this machine already).
std::optional<std::string_view> rightNeeded(const ControlRequest& request, std::uint32_t caller,
                                            const FilterBlockList& blocks, WallTime now);

// What the command says before the system asks, so that a dialog never comes unexplained.
std::string rightAskedText(std::string_view right);

// The system's authorization database. Thread-safe.
class RightsAuthority {
 public:
  virtual ~RightsAuthority() = default;
  // Asks for the right (a dialog may come); nothing when it is granted, else why not, as a
  // person reads it.
  virtual std::optional<std::string> refusal(const RightDefinition& right) = 0;
};

// The Mac command's check before a verb writes the list (the command's `first` step): nothing to
// let the verb run; otherwise its exit status, with the answer or the refusal written. An unblock
// allowed because nothing of it ran is answered without touching the store, so that a block
// added meanwhile is not ended by it.
std::optional<int> checkRights(const CtlOptions& options, std::uint32_t caller,
                               const BlockListStore& store, RightsAuthority& authority,
                               WallTime now, CtlStreams io);

}  // namespace tey
