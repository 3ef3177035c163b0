#include "companion/companion_verbs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "companion/testing/verb_table.h"

namespace tey {
namespace {

using testing::MemoryStore;

TEST(CompanionVerbs, TableOnAMemoryStore) {
  testing::runVerbTable([](const PlistDictionary& before) {
    auto store = std::make_unique<MemoryStore>();
    store->vendor = before;
    return store;
  });
}

TEST(CompanionVerbs, ASaveThatFailsSaysWhyAndLosesNothing) {
  MemoryStore store;
  store.vendor = testing::vendorWith({{"org.example.Editor", PlistValue(testing::kTableNow + 60)}});
  const auto before = store.vendor;
  store.failSaves = true;
  const auto answer =
      testing::runVerb(store, {"block", "org.example.Chat", "--for", "1h"}, testing::kTableNow);
  EXPECT_EQ(answer.status, kCtlFailed);
  EXPECT_THAT(answer.err, ::testing::HasSubstr("the save was refused"));
  EXPECT_EQ(answer.out, "") << "nothing is said to be blocked";
  EXPECT_EQ(store.vendor, before);
}

}  // namespace
}  // namespace tey
