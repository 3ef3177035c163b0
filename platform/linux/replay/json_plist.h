// A trace's configurations are JSON; the filter reads property lists.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/expected.h"
#include "common/plist_value.h"

namespace tey {

// JSON -> property-list value; a failure saying why for what has no property-list form.
// Integers too large for 64 bits become the nearest double, as expiries are read anyway.
Expected<PlistValue> plistFromJson(const nlohmann::json& json);

}  // namespace tey
