/*
 * Finds the tightest memory bound on this process and turns what is left under it into a number of
 * policy-file bytes. memoryLimit starts from no limit and narrows it through tighten: first the
 * machine's memory, then RLIMIT_AS, then the limit files of the process's cgroups.
 * policyBudgetOfThisProcess takes resident memory off that and scales the rest down. A source that
 * cannot be read or parsed leaves the limit as it stood, and nothing is kept between calls.
 */
#include "platform/linux/memory_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace tey {
namespace {

// A limit file's number; "max" (v2) and v1's "no limit" (a page-rounded 2^63-1) give nothing.
std::optional<std::uint64_t> limitIn(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  std::uint64_t value = 0;
  std::istringstream number(text);
  // v1's "no limit" is just under 2^63, so a cut at 2^62 catches it whatever the page size. Text
  // that does not start with a number fails the extraction.
  if (!(number >> value) || value >= (std::uint64_t{1} << 62)) return std::nullopt;
  return value;
}

struct CgroupLine {
  std::string controllers;  // "" for v2, "memory" (or "cpu,memory") for v1
  std::string path;
};

std::vector<CgroupLine> cgroupsIn(const std::filesystem::path& membership) {
  std::vector<CgroupLine> out;
  std::ifstream in(membership);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    // Splitting at the first two colons keeps any later colon in the path: "4:memory:/a" gives
    // "memory" and "/a". With no first colon, npos + 1 wraps to 0, and the test below drops the
    // line.
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    out.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return out;
}

bool namesMemory(const std::string& controllers) {
  std::istringstream list(controllers);
  for (std::string name; std::getline(list, name, ',');) {
    if (name == "memory") return true;
  }
  return false;
}

void tighten(MemoryLimit& limit, std::optional<std::uint64_t> bytes, const std::string& source) {
  // Strictly less, so on a tie the source seen first keeps its name.
  if (bytes && *bytes < limit.bytes) limit = {*bytes, source};
}

}  // namespace

MemoryLimit memoryLimit(const std::filesystem::path& cgroupRoot,
                        const std::filesystem::path& membership) {
  MemoryLimit limit{UINT64_MAX, "no limit"};
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    tighten(limit, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize),
            "the machine's memory");
  }
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    tighten(limit, static_cast<std::uint64_t>(as.rlim_cur), "the address-space limit (RLIMIT_AS)");
  }
  for (const auto& group : cgroupsIn(membership)) {
    const bool unified = group.controllers.empty();
    if (!unified && !namesMemory(group.controllers)) continue;
    // The v2 hierarchy is mounted at the root itself or, beside v1, at "unified"; v1's memory
    // controller at "memory".
    const std::vector<std::filesystem::path> mounts =
        unified ? std::vector<std::filesystem::path>{cgroupRoot, cgroupRoot / "unified"}
                : std::vector<std::filesystem::path>{cgroupRoot / "memory"};
    const char* file = unified ? "memory.max" : "memory.limit_in_bytes";
    for (const auto& mount : mounts) {
      // Each level up to the root bounds the ones below it.
      for (std::filesystem::path at = group.path; !at.empty(); at = at.parent_path()) {
        // Appending an absolute path would replace the mount, so the leading slash goes first; for
        // "/" nothing is left and the mount's own file is read.
        const auto relative = at.relative_path();
        tighten(limit, limitIn(mount / relative / file),
                "the memory cgroup " + at.string() + " (" + file + ")");
        // The parent of "/" is "/" again, so without this break the loop would not end.
        if (at == at.root_path()) break;
      }
    }
  }
  return limit;
}

std::uint64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return 0;
}

std::uint64_t policyBudget(const MemoryLimit& limit, std::uint64_t inUse) {
  // Tested first because the unsigned subtraction would wrap to a huge budget. With 48 MiB allowed
  // and 24 MiB in use, 25165824 / 24 gives 1048576 bytes.
  if (limit.bytes <= inUse) return 0;
  return (limit.bytes - inUse) / kPolicyMemoryPerFileByte;
}

std::string mebibytesText(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

PolicyBudget policyBudgetOfThisProcess() {
  const auto limit = memoryLimit();
  const auto inUse = residentBytes();
  return {policyBudget(limit, inUse),
          "1/" + std::to_string(kPolicyMemoryPerFileByte) + " of the " +
              mebibytesText(limit.bytes > inUse ? limit.bytes - inUse : 0) + " that " +
              limit.source + " leaves the filter"};
}

}  // namespace tey
