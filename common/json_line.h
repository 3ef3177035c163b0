// One JSON value as one line of output, for programs that read answers line by line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tey {

// Text that is not UTF-8 is shown with replacement characters, never thrown on.
inline std::string jsonLine(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tey
