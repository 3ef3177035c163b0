/*
 * Drives PlistTreeBuilder by hand, as a walker over another representation would, and checks the
 * tree or the refusal that finish gives. Refused walks are not stopped early: their later calls
 * must leave the failure in place.
 */
#include "common/plist_tree_builder.h"

#include <gtest/gtest.h>

#include "common/plist_reader.h"

namespace tey {
namespace {

TEST(PlistTreeBuilder, BuildsNestedTreesWithEveryKeyKind) {
  PlistTreeBuilder b(kMaxPlistDepth);
  ASSERT_TRUE(b.openDictionary());
  b.key("blocked");
  ASSERT_TRUE(b.openDictionary());
  b.key("com.example.Editor");
  b.add(1800003600.5);
  b.key("yes");
  b.add(true);
  b.close();
  b.key(std::int64_t{7});  // a platform dictionary may carry a non-text key
  ASSERT_TRUE(b.openArray());
  b.add(PlistDate{1.5});
  b.add(PlistData{{1, 2}});
  b.close();
  b.close();
  const auto tree = b.finish();
  ASSERT_TRUE(tree) << tree.failure().what;
  const auto& top = *tree->as<PlistDictionary>();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(*top.find("blocked")->as<PlistDictionary>()->find("com.example.Editor"),
            PlistValue(1800003600.5));
  EXPECT_FALSE(top.allKeysAreText());
  // Indexing relies on entries keeping the order in which they were added.
  EXPECT_EQ(top.entries[1].second, PlistValue(PlistArray{PlistDate{1.5}, PlistData{{1, 2}}}));
}

TEST(PlistTreeBuilder, RefusesUnbalancedWalksAndDeepTrees) {
  // Closes only what was opened, so a refusal comes from depth and not from imbalance. With 64
  // levels the scalar sits at depth 64, the last one allowed; with 66 the last openArray returns
  // false and ends the loop.
  const auto deep = [](int levels) {
    PlistTreeBuilder b(kMaxPlistDepth);
    int opened = 0;
    while (opened < levels && b.openArray()) ++opened;
    b.add(true);
    for (int i = 0; i < opened; ++i) b.close();
    return b.finish();
  };
  EXPECT_TRUE(deep(kMaxPlistDepth));
  EXPECT_FALSE(deep(kMaxPlistDepth + 2));
  EXPECT_FALSE(deep(100000));

  struct Case {
    const char* name;
    void (*walk)(PlistTreeBuilder&);
  };
  // The walks ignore what the open calls return, and the value without a key is caught when it is
  // added.
  const Case cases[] = {
      {"value without key", [](PlistTreeBuilder& b) { b.openDictionary(), b.add(1), b.close(); }},
      {"key without value", [](PlistTreeBuilder& b) { b.openDictionary(), b.key("a"), b.close(); }},
      {"key in array", [](PlistTreeBuilder& b) { b.openArray(), b.key("a"), b.close(); }},
      {"left open", [](PlistTreeBuilder& b) { b.openArray(); }},
      {"closed twice", [](PlistTreeBuilder& b) { b.openArray(), b.close(), b.close(); }},
      {"two at the top", [](PlistTreeBuilder& b) { b.add(1), b.add(2); }},
      {"nothing", [](PlistTreeBuilder&) {}},
      {"unknown class", [](PlistTreeBuilder& b) { b.openArray(), b.fail("NSURL"), b.close(); }},
  };
  for (const auto& c : cases) {
    PlistTreeBuilder b(kMaxPlistDepth);
    c.walk(b);
    const auto tree = b.finish();
    ASSERT_FALSE(tree) << c.name;
    EXPECT_FALSE(tree.failure().what.empty()) << c.name;
  }
}

}  // namespace
}  // namespace tey
