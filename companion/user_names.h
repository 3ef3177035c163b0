// Users as a person names them: a login name or a uid, from the system's user database (the
// same call on every platform).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tey {

// The uid of a login name, or of decimal digits naming a uid (which need not have a name);
// nothing for a name no user has.
std::optional<std::uint32_t> userIdOf(const std::string& nameOrUid);
// The login name of a uid; empty where the uid has none.
std::string userNameOf(std::uint32_t uid);

}  // namespace tey
