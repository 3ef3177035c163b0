/*
 * Checks the identifier cache against a simulated process table, whose count of signature calls
 * shows which lookups reached the process layer. One test covers remembered answers, token
 * identity and the clearing bound; the other runs several threads over the same tokens.
 */
#include "ownership/signing_identifiers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ownership/simulated_process_table.h"

namespace tey {
namespace {

TEST(SigningIdentifiers, RemembersEachTokensAnswerAndEmptiesPastItsBound) {
  SimulatedProcessTable processes;
  processes.setSigningIdentifier(1, "com.example.one");
  processes.setSigningIdentifier(2, "has space");
  SigningIdentifiers signers;
  std::string id;
  EXPECT_TRUE(signers.identifierInto(processes, auditTokenForPid(1), id));
  EXPECT_EQ(id, "com.example.one");
  EXPECT_FALSE(signers.identifierInto(processes, auditTokenForPid(2), id));  // no usable ID
  EXPECT_FALSE(signers.identifierInto(processes, auditTokenForPid(3), id));  // unsigned
  // Repeats pids 1, 2 and 3, so the count stays at the three calls made above.
  for (int i = 0; i < 3; ++i) signers.identifierInto(processes, auditTokenForPid(1 + i), id);
  EXPECT_EQ(processes.signatureCalls, 3);  // failures are remembered too
  // Another version of pid 1 (a process that took the pid since) is another token.
  AuditToken later = auditTokenForPid(1);
  // The pid in word 5 is unchanged, so the table gives the same identifier; only the key differs.
  later.val[7] = 2;
  signers.identifierInto(processes, later, id);
  EXPECT_EQ(processes.signatureCalls, 4);

  // Starts at 10 to stay clear of the tokens already stored, and stops at 513 entries, the first
  // size above the bound.
  for (std::int32_t pid = 10; signers.size() <= SigningIdentifiers::kMaxEntriesBeforeClear; ++pid)
    signers.identifierInto(processes, auditTokenForPid(pid), id);
  EXPECT_EQ(signers.size(), SigningIdentifiers::kMaxEntriesBeforeClear + 1);
  // A new token finds 513 entries, more than 512, so the map is emptied and holds just this
  // answer.
  signers.identifierInto(processes, auditTokenForPid(100000), id);
  EXPECT_EQ(signers.size(), 1u);
}

TEST(SigningIdentifiers, ConcurrentLookupsAgree) {
  SimulatedProcessTable processes;
  for (std::int32_t pid = 1; pid <= 64; ++pid)
    processes.setSigningIdentifier(pid, "com.example.app" + std::to_string(pid));
  SigningIdentifiers signers;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::string id;
      for (int round = 0; round < 200; ++round) {
        // 200 rounds over 64 pids visit each pid at least three times per thread, so hits are
        // exercised as well as racing misses.
        const std::int32_t pid = 1 + round % 64;
        if (!signers.identifierInto(processes, auditTokenForPid(pid), id) ||
            id != "com.example.app" + std::to_string(pid)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(signers.size(), 64u);
}

}  // namespace
}  // namespace tey
