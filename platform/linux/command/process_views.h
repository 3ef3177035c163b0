// The companion's views of this machine's processes: which applications are online, and how
// one process was recognised. They read /proc, as the live filter does.
#pragma once

#include <functional>

#include "common/time_source.h"
#include "companion/block_list_store.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_options.h"

namespace tey {

// apps, once: the applications online now, and the blocked ones that run.
Expected<VerbResult> appsOperation(const BlockListStore& store, WallTime now);
// apps [--watch [SECONDS]]: with --watch, refreshes until stop() says so.
int appsVerb(const BlockListStore& store, const CtlOptions& options, const TimeSource& clock,
             const std::function<bool()>& stop, CtlStreams io);
// why PID
int whyVerb(const BlockListStore& store, const CtlOptions& options, WallTime now, CtlStreams io);

}  // namespace tey
