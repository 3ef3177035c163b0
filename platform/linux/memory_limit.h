// How much memory this process may have, as the kernel will hold it to: the basis of how large a
// policy the filter takes on, so that a large one is refused with a reason rather than ending the
// filter under the out-of-memory killer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tey {

struct MemoryLimit {
  std::uint64_t bytes = 0;
  // Where it comes from, for a person: "the memory cgroup /system.slice/tey-filter.service",
  // "the address-space limit (RLIMIT_AS)", "the machine's memory".
  std::string source;
};

// The tightest of: every memory cgroup the process is in, up to the hierarchy's root (cgroup v2
// memory.max, v1 memory.limit_in_bytes), its address-space limit and the machine's memory.
// cgroupRoot is where the hierarchies are mounted, membership the process's list of its
// cgroups (tests point both elsewhere).
MemoryLimit memoryLimit(const std::filesystem::path& cgroupRoot = "/sys/fs/cgroup",
                        const std::filesystem::path& membership = "/proc/self/cgroup");

// Resident memory of this process now, in bytes (0 where /proc cannot tell).
std::uint64_t residentBytes();

// A large policy costs about this many bytes of the filter's memory per byte of its files, at
// the peak of reading it and following it (measured by bench/, with room to spare).
inline constexpr std::uint64_t kPolicyMemoryPerFileByte = 24;

// How many bytes of policy files the filter takes on: what the limit leaves beside what it uses
// now, divided by kPolicyMemoryPerFileByte.
std::uint64_t policyBudget(const MemoryLimit& limit, std::uint64_t inUse);

// The same with why that many, for a refusal.
struct PolicyBudget {
  std::uint64_t bytes = 0;
  std::string basis;  // "1/16 of the 20.0 MiB that the memory cgroup ... leaves the filter"
};
PolicyBudget policyBudgetOfThisProcess();

// "20.0 MiB".
std::string mebibytesText(std::uint64_t bytes);

}  // namespace tey
