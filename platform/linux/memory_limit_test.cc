/*
 * Checks the limit search against cgroup trees built in a temporary folder, then the arithmetic of
 * the budget. Each case writes a membership file and some limit files, and compares both the
 * number found and the source named for it. The machine running the test has a limit of its own,
 * so that is measured first and serves as the answer where no cgroup sets one.
 */
#include "platform/linux/memory_limit.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace tey {
namespace {

// Limits laid out as each hierarchy lays them out, with the process's membership as the kernel
// writes it: the tightest level on the way to the root counts, and "no limit" in either
// spelling is none.
TEST(MemoryLimit, TheTightestCgroupOnTheWayUpCounts) {
  // Neither path exists, so what remains is the machine's memory and the address-space limit.
  const std::uint64_t machine = memoryLimit("/nonexistent", "/nonexistent").bytes;
  // The largest limit in the table is 32 MiB; a machine above 64 MiB guarantees that the cgroup,
  // not the machine, decides those cases.
  ASSERT_GT(machine, 64u << 20);
  // 2^63 - 4096, the largest signed value rounded down to a 4096-byte page.
  const std::string v1None = "9223372036854771712";
  struct Case {
    const char* what;
    std::string membership;
    std::vector<std::pair<std::string, std::string>> files;  // below the root, and contents
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"v2, its own limit",
       "0::/system.slice/tey-filter.service\n",
       {{"system.slice/tey-filter.service/memory.max", "33554432"},
        {"system.slice/memory.max", "max"}},
       32u << 20},
      {"v2, the slice's tighter",
       "0::/system.slice/tey-filter.service\n",
       {{"system.slice/tey-filter.service/memory.max", "max"},
        {"system.slice/memory.max", "16777216"}},
       16u << 20},
      {"v2 beside v1 (mounted at unified)",
       "1:name=systemd:/x\n0::/x\n",
       {{"unified/x/memory.max", "25165824"}},
       24u << 20},
      {"v2, no limit anywhere", "0::/x\n", {{"x/memory.max", "max"}}, machine},
      {"v1, its own limit",
       "4:memory:/process_api/a\n3:cpuset:/\n0::/\n",
       {{"memory/process_api/a/memory.limit_in_bytes", "33554432"},
        {"memory/process_api/memory.limit_in_bytes", v1None},
        {"memory/memory.limit_in_bytes", v1None}},
       32u << 20},
      {"v1, joined controllers",
       "5:cpu,memory:/a\n",
       {{"memory/a/memory.limit_in_bytes", "8388608"}},
       8u << 20},
      {"v1, no limit", "4:memory:/a\n", {{"memory/a/memory.limit_in_bytes", v1None}}, machine},
      {"not a number", "0::/x\n", {{"x/memory.max", "lots"}}, machine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    const auto membership = root.write("self-cgroup", c.membership);
    // The limit files go under "fs", apart from the membership file, since "fs" alone is passed as
    // the cgroup root.
    for (const auto& [file, text] : c.files) root.write("fs/" + file, text + "\n");
    const auto limit = memoryLimit(root.path() / "fs", membership);
    EXPECT_EQ(limit.bytes, std::min(c.expected, machine)) << limit.source;
    if (c.expected < machine) {
      EXPECT_NE(limit.source.find("the memory cgroup /"), std::string::npos) << limit.source;
    }
  }
}

TEST(MemoryLimit, ThePolicyGetsAShareOfWhatIsLeft) {
  const MemoryLimit limit{48u << 20, "test"};
  EXPECT_EQ(policyBudget(limit, 0), (48u << 20) / kPolicyMemoryPerFileByte);
  // Half of the 48 MiB is in use, so the budget halves too: 1 MiB instead of 2 MiB.
  EXPECT_EQ(policyBudget(limit, 24u << 20), (24u << 20) / kPolicyMemoryPerFileByte);
  EXPECT_EQ(policyBudget(limit, 64u << 20), 0u) << "already over the limit: nothing more";
  EXPECT_GT(residentBytes(), 0u);
  const auto own = policyBudgetOfThisProcess();
  EXPECT_NE(own.basis.find(" leaves the filter"), std::string::npos) << own.basis;
}

}  // namespace
}  // namespace tey
