// How the host prints what the filter found for a verdict.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "provider/verdict.h"

namespace tey {

// {"decidedBy": ..., "host": ..., "pid": ..., "path": ..., "bundlePath": ...,
//  "bundleIdentifier": ..., "blockedUntil": ...}, null where the chain found nothing.
nlohmann::ordered_json explanationJson(DecidedBy step, const Explanation& why);
// "[step] host=... pid=... path=... bundle=... id=... until=..."
std::string explanationText(DecidedBy step, const Explanation& why);

}  // namespace tey
