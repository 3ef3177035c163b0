// Whether an ordinary user could have written a file: what decides if an ID found in it may
// claim to be this blocker's own.
#pragma once

#include <string>

namespace tey {

// True when the file and every folder above it are owned by root and writable by no group and
// no one else (so no ordinary user could have put it there or changed it). Symbolic links are
// followed: the file they lead to must be out of reach too. False when any part cannot be read.
bool outOfUsersReach(const std::string& path);

}  // namespace tey
