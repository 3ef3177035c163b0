#include "platform/linux/identity/user_reach.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace tey {

bool outOfUsersReach(const std::string& path) {
  char real[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), real) == nullptr) return false;
  // The path as written, and where it leads: a link in a user's folder is the user's choice.
  for (std::filesystem::path at : {std::filesystem::path(path), std::filesystem::path(real)}) {
    for (;;) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return false;
      // A link's own mode means nothing; who owns it (and the folder it lies in) does.
      if (st.st_uid != 0) return false;
      if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
      if (!at.has_relative_path()) break;
      at = at.parent_path();
    }
  }
  return true;
}

bool userCouldHaveWritten(const std::string& path, uid_t uid) {
  char real[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), real) == nullptr) return false;
  for (std::filesystem::path at = real;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (st.st_uid == uid || (st.st_mode & S_IWOTH) != 0) return true;
    if (!at.has_relative_path()) return false;
  }
}

std::optional<uid_t> usersOwnFile(const std::string& path) {
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != 0) return st.st_uid;
    if (!at.has_relative_path()) return std::nullopt;
  }
}

}  // namespace tey
