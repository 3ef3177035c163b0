/*
 * Checks both forms of Expected by building results from values and from Failures, then reading,
 * comparing and misusing them; parsed() supplies most of the int results.
 */
#include "common/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tey {
namespace {

// Only empty text becomes a Failure; std::stoi throws on text without a number, so callers here
// pass digits.
Expected<int> parsed(const std::string& text) {
  if (text.empty()) return Failure{"nothing to read", 0};
  return std::stoi(text);
}

TEST(Expected, CarriesAValueOrItsFailure) {
  const auto good = parsed("42");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  EXPECT_EQ(good.valueOr(7), 42);

  const auto bad = parsed("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.failure().what, "nothing to read");
  EXPECT_EQ(bad.valueOr(7), 7);

  // A move-only value moves out whole.
  Expected<std::unique_ptr<int>> owned(std::make_unique<int>(5));
  // Moving owned picks the rvalue value(); the others would need a copy, which unique_ptr forbids.
  const auto taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);

  const Expected<void> done;
  EXPECT_TRUE(done.ok());
  // Set just before fromErrno, which reads errno when called.
  errno = ENOENT;
  const Expected<void> refused = Failure::fromErrno("cannot open /x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().error, ENOENT);
}

// Two readers of the same input are compared whole: value for value, failure for failure.
TEST(Expected, EqualOnlyOnTheSameSideWithTheSameContent) {
  EXPECT_EQ(parsed("3"), parsed("3"));
  EXPECT_NE(parsed("3"), parsed("4"));
  EXPECT_EQ(parsed(""), parsed(""));
  EXPECT_NE(parsed(""), Expected<int>(Failure{"nothing to read", EIO}));
  // Value 0 and error 0 still differ, as the variant compares its index first.
  EXPECT_NE(parsed("0"), parsed(""));
  EXPECT_EQ(Expected<void>(), Expected<void>::success());
  EXPECT_NE(Expected<void>(), Expected<void>(Failure{"x", 0}));
}

TEST(ExpectedDeathTest, ReadingTheWrongSideAborts) {
  const auto bad = parsed("");
  // The empty pattern matches any output, as abort() has no message to check.
  EXPECT_DEATH((void)bad.value(), "");
  const auto good = parsed("1");
  EXPECT_DEATH((void)good.failure(), "");
  EXPECT_DEATH((void)Expected<void>().failure(), "");
}

}  // namespace
}  // namespace tey
