// The platform calls that the ownership chain needs, behind interfaces the host wires in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/plist_value.h"

namespace tey {

// The platform's audit token record: eight 32-bit words, in storage order.
struct AuditToken {
  std::array<std::uint32_t, 8> val{};
  bool operator==(const AuditToken&) const = default;
};

// The token of a process as the hosts here lay it out: the process id in word 5.
AuditToken auditTokenForPid(std::int32_t pid);
std::vector<std::uint8_t> auditTokenBytesForPid(std::int32_t pid);

// Thread-safe: called from concurrent decisions.
class ProcessLayer {
 public:
  virtual ~ProcessLayer() = default;
  // The process id that the token describes.
  virtual std::int32_t auditTokenToPid(const AuditToken& token) const = 0;
  // Writes the executable's path into buffer and answers its length; 0 or less on failure.
  virtual int procPidPath(std::int32_t pid, char* buffer, std::uint32_t size) const = 0;
  // The same for the token's own process, pid being the token's: a token names one process for
  // good, where its pid may have gone to another by the time it is asked. Where the platform
  // cannot ask by token, the pid's.
  virtual int procPidPathOfToken(const AuditToken& token, std::int32_t pid, char* buffer,
                                 std::uint32_t size) const {
    (void)token;
    return procPidPath(pid, buffer, size);
  }
  // The identifier the token's process is signed with, read from its running code (no file is
  // needed, so it answers where an Info.plist cannot be read). Absent for unsigned code and where
  // the platform cannot tell.
  virtual std::optional<std::string> signingIdentifier(const AuditToken& token) const {
    (void)token;
    return std::nullopt;
  }
  // Whether the token's process is signed by this product's own team, as the platform checks
  // code signatures. Absent where the platform cannot tell (a replayed trace, which carries no
  // signatures): the declared identifier stands then.
  virtual std::optional<bool> signedByOwnTeam(const AuditToken& token) const {
    (void)token;
    return std::nullopt;
  }
  // The token's effective user, whose own blocks apply beside everyone's. Absent where the
  // platform cannot tell: only everyone's blocks apply then.
  virtual std::optional<std::uint32_t> auditTokenToEuid(const AuditToken& token) const {
    (void)token;
    return std::nullopt;
  }
};

// What tells a file's present content from any other without reading it: a file replaced
// (by rename) has another inode, one written in place another change time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t changeSeconds = 0;
  std::int64_t changeNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// Thread-safe: called from concurrent decisions, never under a lock.
class InfoPlistReader {
 public:
  virtual ~InfoPlistReader() = default;
  // The top-level dictionary of the property-list file at path; nothing when the file is
  // missing, unreadable, not a property list or not a dictionary at its top level.
  virtual std::optional<PlistDictionary> readDictionary(const std::string& path) const = 0;
  // The file's stamp (one stat); nothing when it is missing, where the platform cannot tell,
  // or while the file changed too lately for a stamp to tell a second change in the same tick
  // of the file system's clock. Then every answer is a read.
  virtual std::optional<FileStamp> stamp(const std::string& path) const {
    (void)path;
    return std::nullopt;
  }
};

}  // namespace tey
