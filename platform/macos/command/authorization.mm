#import "platform/macos/command/authorization.h"

#import <Foundation/Foundation.h>
#import <Security/Security.h>

#include <string>

namespace tey::macos {

namespace {

std::string statusText(OSStatus status) {
  switch (status) {
    case errAuthorizationDenied:
      return "an administrator's name and password were not given";
    case errAuthorizationCanceled:
      return "the request for an administrator's name and password was cancelled";
    case errAuthorizationInteractionNotAllowed:
      return "no one could be asked for an administrator's name and password (no desktop "
             "session)";
    default:
      return "the system's authorization failed (" + std::to_string(static_cast<long>(status)) +
             ")";
  }
}

// Asks for one right, with the dialog's text; errAuthorizationSuccess when it is granted.
OSStatus copyRight(AuthorizationRef authorization, const std::string& name,
                   const std::string& prompt) {
  AuthorizationItem item{name.c_str(), 0, nullptr, 0};
  AuthorizationRights rights{1, &item};
  AuthorizationItem promptItem{kAuthorizationEnvironmentPrompt, prompt.size(),
                               const_cast<char*>(prompt.c_str()), 0};
  AuthorizationEnvironment environment{prompt.empty() ? 0u : 1u, &promptItem};
  return AuthorizationCopyRights(
      authorization, &rights, &environment,
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
}

}  // namespace

std::optional<std::string> SystemRightsAuthority::refusal(const RightDefinition& right) {
  AuthorizationRef authorization = nullptr;
  OSStatus status = AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment,
                                        kAuthorizationFlagDefaults, &authorization);
  if (status != errAuthorizationSuccess) return statusText(status);
  // A right the database does not hold yet falls to the system's default rule, which asks for
  // an administrator too.
  status = copyRight(authorization, std::string(right.name), std::string(right.prompt));
  AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  if (status != errAuthorizationSuccess) return statusText(status);
  return std::nullopt;
}

Expected<void> defineCompanionRights() {
  AuthorizationRef authorization = nullptr;
  OSStatus status = AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment,
                                        kAuthorizationFlagDefaults, &authorization);
  if (status != errAuthorizationSuccess) {
    return Failure{"cannot define the rights: " + statusText(status), 0};
  }
  std::optional<Failure> failure;
  for (const auto& right : companionRights()) {
    const std::string name(right.name);
    if (AuthorizationRightGet(name.c_str(), nullptr) == errAuthorizationSuccess) continue;
    // Adding a right to the database is itself an administrator's call.
    status = copyRight(authorization, "config.add." + name,
                       "Tey Filter wants to add its rights to the authorization database.");
    if (status == errAuthorizationSuccess) {
      @autoreleasepool {
        NSString* rule = [NSString stringWithUTF8String:std::string(right.rule).c_str()];
        NSString* prompt = [NSString stringWithUTF8String:std::string(right.prompt).c_str()];
        status = AuthorizationRightSet(authorization, name.c_str(), (__bridge CFTypeRef)rule,
                                       (__bridge CFStringRef)prompt, nullptr, nullptr);
      }
    }
    if (status != errAuthorizationSuccess) {
      failure = Failure{"cannot define the right " + name + ": " + statusText(status), 0};
      break;
    }
  }
  AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  if (failure) return std::move(*failure);
  return {};
}

}  // namespace tey::macos
