/*
 * Decides from plain facts how a Mac application starts at login; an administrator's forced
 * setting overrides the person's choice and disables the menu item.
 */
#include "presentation/login_item.h"

namespace tey {

LoginItemPlan planLoginItem(const LoginItemFacts& facts) {
  LoginItemPlan plan;
  plan.mechanism =
      facts.macosMajor >= 13 ? LoginItemMechanism::appService : LoginItemMechanism::helper;
  if (facts.forced) {
    plan.startAtLogin = *facts.forced;
    plan.menuEnabled = false;
    plan.menuTitle = "Start at Login (set by your administrator)";
    return plan;
  }
  // Nothing chosen means yes.
  plan.startAtLogin = facts.chosen.value_or(true);
  plan.menuTitle = "Start at Login";
  return plan;
}

}  // namespace tey
