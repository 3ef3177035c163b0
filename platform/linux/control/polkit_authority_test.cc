/*
 * Checks that a process's start time is read from a stat line whatever its name holds, and that
 * root is allowed while another user is refused when the bus cannot be reached.
 */
#include "platform/linux/control/polkit_authority.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tey {
namespace {

TEST(PolkitAuthority, StartTimeOfAProcess) {
  // Field 22; the name may hold spaces and ")".
  const std::string stat =
      "4242 (a b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 100";
  // The name here is "(a b) c)". "S" is field 3, so 987654 is the twentieth word from it; counting
  // from the first ")" would land elsewhere.
  EXPECT_EQ(processStartTime(stat), 987654u);
  EXPECT_EQ(processStartTime("4242 (x) S 1 2 3"), std::nullopt);
  EXPECT_EQ(processStartTime("no name"), std::nullopt);
}

TEST(PolkitAuthority, RootIsAllowedWithoutAskingAndNoBusMeansNo) {
  PolkitAuthority authority("unix:path=/nonexistent/bus");
  EXPECT_EQ(authority.refusal({1, 0, 0, std::nullopt}, "org.pelmo.tey.unblock"), std::nullopt);
  const auto why =
      authority.refusal({::getpid(), 65534, 65534, std::nullopt}, "org.pelmo.tey.block");
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("only root may change blocks"), std::string::npos) << *why;
}

}  // namespace
}  // namespace tey
