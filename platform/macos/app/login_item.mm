#import "platform/macos/app/login_item.h"

#import <AppKit/AppKit.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "companion/mobileconfig.h"
#include "platform/macos/app/service_management_surface.h"
#include "platform/macos/command/run_loop_wait.h"

namespace tey::macos {

#if TEY_SDK_HAS_MACOS13
namespace {

std::string textOf(NSError* error) {
  const char* text = error.localizedDescription.UTF8String;
  return text ? text : "no reason given";
}

}  // namespace
#endif

LoginItemPlan loginItemPlan() {
  NSUserDefaults* defaults = NSUserDefaults.standardUserDefaults;
  NSString* key = @(kStartAtLoginKey);
  LoginItemFacts facts;
  facts.macosMajor =
      static_cast<int>(NSProcessInfo.processInfo.operatingSystemVersion.majorVersion);
  id value = [defaults objectForKey:key];
  const bool set = [value respondsToSelector:@selector(boolValue)];
  if ([defaults objectIsForcedForKey:key]) {
    facts.forced = set ? [value boolValue] : true;
  } else if (set) {
    facts.chosen = [value boolValue];
  }
  return planLoginItem(facts);
}

void chooseStartAtLogin(bool start) {
  [NSUserDefaults.standardUserDefaults setBool:start forKey:@(kStartAtLoginKey)];
}

std::optional<std::string> applyLoginItem(const LoginItemPlan& plan) {
  assertMainQueue();
#if TEY_SDK_HAS_MACOS13
  if (@available(macOS 13.0, *)) {
    Class type = NSClassFromString(@"SMAppService");
    SMAppService* service = type != nil ? [type mainAppService] : nil;
    if (service == nil) return "the system's login items cannot be reached";
    NSError* error = nil;
    if (plan.startAtLogin) {
      if (service.status != SMAppServiceStatusEnabled && ![service registerAndReturnError:&error]) {
        return "Tey Filter cannot start at login: " + textOf(error);
      }
      if (service.status == SMAppServiceStatusRequiresApproval) {
        return "To start Tey Filter at login, allow it in System Settings > General > Login Items.";
      }
    } else if (service.status != SMAppServiceStatusNotRegistered &&
               ![service unregisterAndReturnError:&error]) {
      return "Tey Filter still starts at login: " + textOf(error);
    }
    return std::nullopt;
  }
#endif
#if TEY_RUNS_BEFORE_MACOS13
  // Looked up when first needed, by the SDK's own type: only systems before 13 call it, and the
  // app links no framework for that one call.
  using SetEnabled = decltype(&SMLoginItemSetEnabled);
  static const auto setEnabled = []() -> SetEnabled {
    void* library = ::dlopen(
        "/System/Library/Frameworks/ServiceManagement.framework/ServiceManagement", RTLD_LAZY);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<SetEnabled>(::dlsym(library, "SMLoginItemSetEnabled"));
  }();
  if (setEnabled == nullptr) return "Tey Filter cannot start at login: no login items here";
  if (!setEnabled((__bridge CFStringRef) @(kLoginHelperBundleId), plan.startAtLogin)) {
    return plan.startAtLogin ? "Tey Filter cannot start at login: the system refused its helper"
                             : "Tey Filter still starts at login: the system refused its helper";
  }
#endif
  return std::nullopt;
}

bool launchedAtLogin() {
  // Before macOS 13 the login-item helper opens the app and says so in its environment, which
  // is read once and not handed on to what the app starts.
  static const bool byHelper = [] {
    const char* helper = std::getenv("TEY_LAUNCHED_AT_LOGIN");
    const bool atLogin = helper != nullptr && std::strcmp(helper, "1") == 0;
    ::unsetenv("TEY_LAUNCHED_AT_LOGIN");
    return atLogin;
  }();
  if (byHelper) return true;
  NSAppleEventDescriptor* event = NSAppleEventManager.sharedAppleEventManager.currentAppleEvent;
  return event.eventID == kAEOpenApplication &&
         [event paramDescriptorForKeyword:keyAEPropData].enumCodeValue == keyAELaunchedAsLogInItem;
}

}  // namespace tey::macos
