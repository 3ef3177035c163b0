// Flows and verdicts between the platform and the core: the platform's flow as the core's
// FilterFlow, and the core's verdicts as the platform's.
#pragma once

#import <NetworkExtension/NetworkExtension.h>

#include "provider/filter_host.h"
#include "provider/verdict.h"

namespace tey::macos {

// The flow as the core sees it: its audit token, and its remote end as the newest property that
// both the SDK and the running system have.
FilterFlow filterFlowFrom(NEFilterFlow* flow);
NEFilterNewFlowVerdict* platformVerdict(const NewFlowVerdict& verdict);
NEFilterDataVerdict* platformVerdict(const DataVerdict& verdict);
// At the end of a flow's data there is nothing more to pass or peek: the flow is allowed to
// finish, or dropped.
NEFilterDataVerdict* completeVerdict(const DataVerdict& verdict);

}  // namespace tey::macos
