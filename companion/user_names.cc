/*
 * Looks users up through getpwnam_r and getpwuid_r, which put the entry's strings into a buffer of
 * the caller's; entry and buffer therefore stay in locals until the uid or name has been copied
 * out.
 */
#include "companion/user_names.h"

#include <pwd.h>

#include <vector>

#include "blocklist/filter_block_list.h"

namespace tey {
namespace {

// getpwnam_r's answer; a buffer of the size the system suggests, grown while it says so.
template <typename Lookup>
const passwd* lookUp(passwd& entry, std::vector<char>& buffer, Lookup lookup) {
  buffer.resize(4096);
  for (;;) {
    passwd* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Doubles from 4096 bytes up to 1 MiB, eight times at most; ERANGE at that size counts as not
    // found.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Success with a null found means no such user, and errors are answered the same way.
    return error == 0 ? found : nullptr;
  }
}

}  // namespace

std::optional<std::uint32_t> userIdOf(const std::string& nameOrUid) {
  // Settled before userOfKey is asked, so root's uid does not depend on it.
  if (nameOrUid == "0") return 0;
  if (const auto uid = userOfKey(nameOrUid)) return uid;
  passwd entry{};
  std::vector<char> buffer;
  const passwd* found = lookUp(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwnam_r(nameOrUid.c_str(), e, b, n, f);
  });
  if (found == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(found->pw_uid);
}

std::string userNameOf(std::uint32_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  const passwd* found = lookUp(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
    return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, f);
  });
  return found == nullptr ? std::string() : std::string(found->pw_name);
}

}  // namespace tey
