// The process calls on Linux: audit tokens carry the pid in word 5, paths come from /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ownership/process_layer.h"

namespace tey {

// Thread-safe, stateless.
class LinuxProcessLayer final : public ProcessLayer {
 public:
  std::int32_t auditTokenToPid(const AuditToken& token) const override;
  // The target of /proc/<pid>/exe, cut to size; -1 when the process is gone or hidden.
  int procPidPath(std::int32_t pid, char* buffer, std::uint32_t size) const override;
};

// The kernel's real path of the program the process runs now ("" when it is gone or hidden),
// without the " (deleted)" the kernel adds for a replaced file. /proc/self for pid 0.
std::string executableOf(std::int32_t pid);

// Reads Info.plist files below a root folder that stands for the machine's "/".
// Thread-safe, stateless. Only regular files up to kMaxInfoPlistBytes are read.
class RootedInfoPlistReader final : public InfoPlistReader {
 public:
  static constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

  explicit RootedInfoPlistReader(std::string root = "/");
  std::optional<PlistDictionary> readDictionary(const std::string& path) const override;
  std::optional<FileStamp> stamp(const std::string& path) const override;

 private:
  std::string root_;  // without a trailing "/"; empty for "/"
};

}  // namespace tey
