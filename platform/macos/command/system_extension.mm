#import "platform/macos/command/system_extension.h"

#import <Foundation/Foundation.h>
#import <SystemExtensions/SystemExtensions.h>

#include <atomic>
#include <memory>

#include "companion/mobileconfig.h"
#include "platform/macos/command/run_loop_wait.h"

// One request's answers, gathered on the main queue while the command waits.
@interface TeyExtensionRequestWaiter : NSObject <OSSystemExtensionRequestDelegate>
- (instancetype)initWithSay:(void (^)(NSString*))say;
@property(nonatomic, readonly) std::shared_ptr<std::atomic<bool>> done;
@property(nonatomic, readonly, nullable) NSError* error;
@property(nonatomic, readonly) OSSystemExtensionRequestResult result;
@property(nonatomic, readonly, nullable) NSArray<OSSystemExtensionProperties*>* properties;
@end

@implementation TeyExtensionRequestWaiter {
  void (^_say)(NSString*);
}

- (instancetype)initWithSay:(void (^)(NSString*))say {
  if ((self = [super init])) {
    _say = [say copy];
    _done = std::make_shared<std::atomic<bool>>(false);
  }
  return self;
}

- (OSSystemExtensionReplacementAction)request:(OSSystemExtensionRequest*)request
                  actionForReplacingExtension:(OSSystemExtensionProperties*)existing
                                withExtension:(OSSystemExtensionProperties*)extension {
  (void)request;
  (void)existing;
  (void)extension;
  return OSSystemExtensionReplacementActionReplace;  // the app's copy is the one to run
}

- (void)requestNeedsUserApproval:(OSSystemExtensionRequest*)request {
  (void)request;
  _say(@"The system extension waits for your approval: open System Settings > Privacy & "
       @"Security (System Preferences > Security & Privacy before macOS 13) and allow the "
       @"system software of \"Tey Filter\".");
}

- (void)request:(OSSystemExtensionRequest*)request
    didFinishWithResult:(OSSystemExtensionRequestResult)result {
  (void)request;
  _result = result;
  _done->store(true);
}

- (void)request:(OSSystemExtensionRequest*)request didFailWithError:(NSError*)error {
  (void)request;
  _error = error;
  _done->store(true);
}

- (void)request:(OSSystemExtensionRequest*)request
    foundProperties:(NSArray<OSSystemExtensionProperties*>*)properties {
  (void)request;
  _properties = properties;
  _done->store(true);
}

@end

namespace tey::macos {

namespace {

// Long enough for a person to find the setting and approve it.
constexpr double kApprovalPatience = 600;

Failure requestFailure(const std::string& what, NSError* error) {
  const char* text = error.localizedDescription.UTF8String;
  return Failure{what + ": " + (text ? text : "no reason given") + " (" +
                     std::to_string(static_cast<long>(error.code)) + ")",
                 0};
}

TeyExtensionRequestWaiter* submit(OSSystemExtensionRequest* request,
                                  const std::function<void(const std::string&)>& say) {
  auto sayCopy = say;
  TeyExtensionRequestWaiter* waiter = [[TeyExtensionRequestWaiter alloc] initWithSay:^(NSString* text) {
    sayCopy(text.UTF8String ? text.UTF8String : "");
  }];
  request.delegate = waiter;
  [OSSystemExtensionManager.sharedManager submitRequest:request];
  waitOnMainRunLoop(*waiter.done, kApprovalPatience);
  return waiter;
}

std::optional<Failure> finish(TeyExtensionRequestWaiter* waiter, const std::string& what,
                              const std::function<void(const std::string&)>& say) {
  if (!waiter.done->load()) return Failure{what + ": no answer from the system in time", 0};
  if (waiter.error != nil) return requestFailure(what, waiter.error);
  if (waiter.result == OSSystemExtensionRequestWillCompleteAfterReboot) {
    say("The change completes when the Mac restarts.");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Failure> activateExtension(const std::function<void(const std::string&)>& say) {
  @autoreleasepool {
    OSSystemExtensionRequest* request = [OSSystemExtensionRequest
        activationRequestForExtension:@(kExtensionBundleId)
                                queue:dispatch_get_main_queue()];
    return finish(submit(request, say), "the system extension was not activated", say);
  }
}

std::optional<Failure> deactivateExtension(const std::function<void(const std::string&)>& say) {
  @autoreleasepool {
    OSSystemExtensionRequest* request = [OSSystemExtensionRequest
        deactivationRequestForExtension:@(kExtensionBundleId)
                                  queue:dispatch_get_main_queue()];
    return finish(submit(request, say), "the system extension was not deactivated", say);
  }
}

std::variant<ExtensionState, Failure> extensionState() {
  @autoreleasepool {
    OSSystemExtensionRequest* request = [OSSystemExtensionRequest
        propertiesRequestForExtension:@(kExtensionBundleId)
                                queue:dispatch_get_main_queue()];
    TeyExtensionRequestWaiter* waiter = submit(request, [](const std::string&) {});
    if (!waiter.done->load()) return Failure{"the system did not say in time", 0};
    if (waiter.error != nil) {
      if (waiter.error.code == OSSystemExtensionErrorExtensionNotFound) return ExtensionState{};
      return requestFailure("cannot ask for the system extension", waiter.error);
    }
    ExtensionState state;
    for (OSSystemExtensionProperties* properties in waiter.properties) {
      state.found = true;
      state.enabled = state.enabled || properties.isEnabled;
      state.awaitingApproval = state.awaitingApproval || properties.isAwaitingUserApproval;
    }
    return state;
  }
}

}  // namespace tey::macos
