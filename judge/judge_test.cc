#include "judge/judge.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

TEST(Judge, StartsWithTheEmptyList) {
  Judge judge({nullptr, nullptr, std::make_shared<ManualTimeSource>(), nullptr});
  EXPECT_EQ(judge.blockList()->size(), 0u);
}

}  // namespace
}  // namespace tey
