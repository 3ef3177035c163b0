// The menu-bar app as a login item: SMAppService's main-app service on macOS 13 and later,
// SMLoginItemSetEnabled with the app's login-item helper before.
#pragma once

#include <optional>
#include <string>

#include "presentation/login_item.h"

namespace tey::macos {

// The helper in Contents/Library/LoginItems that starts the app at login before macOS 13.
inline constexpr const char* kLoginHelperBundleId = "com.pelmo.tey.login-helper";

// From the app's StartAtLogin preference (forced or not) and the running system.
LoginItemPlan loginItemPlan();
// The person's choice from the menu.
void chooseStartAtLogin(bool start);
// Registers or unregisters the app as the plan says; nothing when done, else what a person is
// to know (an approval the system waits for, a refusal). Main thread.
std::optional<std::string> applyLoginItem(const LoginItemPlan& plan);
// Whether this launch is the system's at login (no window is opened then).
bool launchedAtLogin();

}  // namespace tey::macos
