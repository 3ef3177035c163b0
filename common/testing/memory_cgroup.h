// A memory cgroup of a test's own, for tests run as root: a hard limit on what the processes
// moved into it may use, as a service manager sets it (MemoryMax=), on whichever hierarchy the
// machine has (v2, or v1's memory controller).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tey::testing {

class MemoryCgroup {
 public:
  // Nothing, with the reason, where no memory cgroup can be made (not root, no controller).
  static std::unique_ptr<MemoryCgroup> make(std::uint64_t limitBytes, std::string& why);
  // Moves whatever is left to the parent and removes the cgroup.
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // argv run inside the cgroup from its first instruction on: through a shell that joins it and
  // then becomes the program.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  // How many processes of it the out-of-memory killer ended.
  std::uint64_t oomKills() const;
  // The most it has used, where the hierarchy records it (0 where not).
  std::uint64_t peakBytes() const;

 private:
  MemoryCgroup(std::filesystem::path folder, bool unified);
  std::filesystem::path folder_;
  bool unified_;
};

}  // namespace tey::testing
