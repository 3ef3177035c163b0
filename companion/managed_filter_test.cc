/*
 * Checks over a table of facts which configurations count as a profile's and how the text names
 * who manages the Mac, then the two wordings of the refusal.
 */
#include "companion/managed_filter.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

TEST(ManagedFilter, AProfilesConfigurationIsToldApartAndNamesWhoManagesIt) {
  // In the last row the escape character must come out as the four visible characters \x1b, so
  // that a terminal prints the name instead of obeying it.
  const struct {
    const char* name;
    FilterConfigurationFacts facts;
    bool managed;
    const char* text;
  } cases[] = {
      {"our own install", {true, std::nullopt, false}, false, ""},
      {"an empty organization", {true, std::string(), false}, false, ""},
      {"a profile's, with its organization",
       {true, "Example Corp", false},
       true,
       "this Mac's filter comes from a configuration profile of Example Corp"},
      {"a save refused as not ours to make",
       {true, std::nullopt, true},
       true,
       "this Mac's filter comes from a configuration profile"},
      {"another vendor's configuration", {false, "Other Inc", true}, false, ""},
      {"an organization that is no plain text",
       {true, "Evil\x1b[2J", false},
       true,
       "this Mac's filter comes from a configuration profile of Evil\\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isManagedConfiguration(c.facts), c.managed);
    // managedText does not look at `ours`, so its text means something only for a managed
    // configuration; the empty texts in the table are not compared.
    if (c.managed) {
      EXPECT_EQ(managedText(c.facts), c.text);
    }
  }
  const FilterConfigurationFacts corp{true, "Example Corp", false};
  // "save" stands for any verb other than "uninstall": they all get this wording.
  EXPECT_EQ(managedRefusal(corp, "save"),
            "this Mac's filter comes from a configuration profile of Example Corp: its block list "
            "is the administrator's, changed through the profile, not here");
  EXPECT_EQ(managedRefusal(corp, "uninstall"),
            "this Mac's filter comes from a configuration profile of Example Corp: only removing "
            "the profile removes it");
}

}  // namespace
}  // namespace tey
