// The Linux command's platform: its own verbs, the running filter as the block list's one
// writer, the block list file and systemd's calendar. tey-filter-ctl and the window share it.
#pragma once

#include "companion/companion_verbs.h"

namespace tey {

CtlPlatform linuxCtlPlatform();

}  // namespace tey
