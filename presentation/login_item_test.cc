/*
 * Runs a table of login-item facts through planLoginItem and checks the whole plan for each row:
 * start, mechanism, whether the menu item can be changed, and its title.
 */
#include "presentation/login_item.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

// The rows fix the order of precedence: a forced value beats the person's choice, which beats the
// default of starting. 12 must give the helper and 13 the app service.
TEST(LoginItem, StartsAtLoginUnlessTurnedOffAndAProfileFixesIt) {
  const struct {
    const char* name;
    LoginItemFacts facts;
    bool start;
    LoginItemMechanism mechanism;
    bool menuEnabled;
  } cases[] = {
      {"first launch",
       {14, std::nullopt, std::nullopt},
       true,
       LoginItemMechanism::appService,
       true},
      {"turned off by the person",
       {14, std::nullopt, false},
       false,
       LoginItemMechanism::appService,
       true},
      {"turned on again", {13, std::nullopt, true}, true, LoginItemMechanism::appService, true},
      {"before macOS 13: the helper",
       {12, std::nullopt, std::nullopt},
       true,
       LoginItemMechanism::helper,
       true},
      {"a profile sets it on, whatever the person chose",
       {15, true, false},
       true,
       LoginItemMechanism::appService,
       false},
      {"a profile sets it off", {12, false, true}, false, LoginItemMechanism::helper, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = planLoginItem(c.facts);
    EXPECT_EQ(plan.startAtLogin, c.start);
    EXPECT_EQ(plan.mechanism, c.mechanism);
    EXPECT_EQ(plan.menuEnabled, c.menuEnabled);
    // The title follows from menuEnabled, so {15, true, false} must be both disabled and marked as
    // the administrator's.
    EXPECT_EQ(plan.menuTitle,
              c.menuEnabled ? "Start at Login" : "Start at Login (set by your administrator)");
  }
}

}  // namespace
}  // namespace tey
