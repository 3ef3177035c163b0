// Whether the menu-bar app starts at login, and how its menu offers the choice. On a managed
// Mac nobody runs install: the app starting at login is what activates the extension there, so
// it starts at login unless the person turns it off, and a profile can fix it on.
#pragma once

#include <optional>
#include <string>

namespace tey {

struct LoginItemFacts {
  int macosMajor = 0;  // the running system's major version
  // A profile's value for the app's StartAtLogin preference, when one forces it.
  std::optional<bool> forced;
  // The person's own choice, when they made one.
  std::optional<bool> chosen;
};

enum class LoginItemMechanism {
  appService,  // SMAppService's main-app service (macOS 13 and later)
  helper,      // SMLoginItemSetEnabled with the app's login-item helper (before 13)
};

struct LoginItemPlan {
  bool startAtLogin = true;
  LoginItemMechanism mechanism = LoginItemMechanism::appService;
  // The menu item's title and whether a person may change it (not when a profile sets it).
  std::string menuTitle;
  bool menuEnabled = true;
};

LoginItemPlan planLoginItem(const LoginItemFacts& facts);

}  // namespace tey
