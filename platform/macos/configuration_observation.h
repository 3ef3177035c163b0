// One observation of a provider's "filterConfiguration" (key-value observing), as the core's
// Observation: it ends when the handle is released.
#pragma once

#import <NetworkExtension/NetworkExtension.h>

#include <functional>
#include <memory>

#include "provider/filter_host.h"

namespace tey::macos {

// handler runs on the thread that reports each change. The provider must outlive the handle.
std::unique_ptr<Observation> observeFilterConfiguration(NEFilterProvider* provider,
                                                        std::function<void()> handler);

}  // namespace tey::macos
