// The product's rights in the system's authorization database: defined at install, asked for
// (a dialog for an administrator's name and password) before the command saves a change that
// relaxes a block or restricts someone else.
#pragma once

#include <optional>
#include <string>

#include "common/expected.h"
#include "companion/mac_rights.h"

namespace tey::macos {

// AuthorizationCopyRights with interaction allowed. Thread-safe: each ask has its own
// authorization reference; the dialog is the system's, out of this process.
class SystemRightsAuthority final : public RightsAuthority {
 public:
  std::optional<std::string> refusal(const RightDefinition& right) override;
};

// AuthorizationRightSet for each right not yet in the database, once an administrator allows
// the change of the database itself. Rights already there are left as an administrator may
// have set them.
Expected<void> defineCompanionRights();

}  // namespace tey::macos
