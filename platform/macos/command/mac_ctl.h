// The Mac command's platform: the block list in the system's filter configuration, and the
// verbs that install, remove and describe the system extension. The command and the menu-bar
// app share it.
#pragma once

#include "companion/companion_verbs.h"

namespace tey {

CtlPlatform macCtlPlatform();

}  // namespace tey
