// Whether an ordinary user could have written a file: what decides if an ID found in it may
// claim to be this blocker's own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tey {

// True when the file and every folder above it are owned by root and writable by no group and
// no one else (so no ordinary user could have put it there or changed it). Symbolic links are
// followed: the file they lead to must be out of reach too. False when any part cannot be read.
bool outOfUsersReach(const std::string& path);

// True when the user uid could have written the file: it, or a folder above it, is theirs or
// writable by anyone (/tmp, /dev/shm). Group rights are not looked at. Root could write
// anything and is never asked about.
bool userCouldHaveWritten(const std::string& path, uid_t uid);

// The ordinary user who owns the file or the nearest folder above it of anyone's but root's
// (a file in her home): hers to write. None when root owns them all, or a part cannot be read.
std::optional<uid_t> usersOwnFile(const std::string& path);

}  // namespace tey
