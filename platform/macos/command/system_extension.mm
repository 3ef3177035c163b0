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
// Set when this delegate kept the running extension because it is the same version; the
// system then fails the request as cancelled, which is no failure of ours.
@property(nonatomic, readonly) BOOL keptSameVersion;
// Called on the request's queue once the request has finished or failed.
@property(nonatomic, copy, nullable) void (^finished)(void);
@end

@implementation TeyExtensionRequestWaiter {
  void (^_say)(NSString*);
}

- (void)finish {
  _done->store(true);
  if (_finished) {
    void (^finished)(void) = _finished;
    _finished = nil;
    finished();
  }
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
  // The system asks when either version differs (and always in its developer mode): the
  // app's copy is then the one to run, an older one too, since it is what this app speaks to.
  // The same build is already running; replacing it would only restart the filter.
  if ([existing.bundleVersion isEqualToString:extension.bundleVersion] &&
      [existing.bundleShortVersion isEqualToString:extension.bundleShortVersion]) {
    _keptSameVersion = YES;
    return OSSystemExtensionReplacementActionCancel;
  }
  return OSSystemExtensionReplacementActionReplace;
}

- (void)requestNeedsUserApproval:(OSSystemExtensionRequest*)request {
  (void)request;
  // macOS 15 moved the switch out of Privacy & Security.
  NSProcessInfo* process = NSProcessInfo.processInfo;
  if ([process isOperatingSystemAtLeastVersion:{15, 0, 0}]) {
    _say(@"The system extension waits for your approval: open System Settings > General > "
         @"Login Items & Extensions > Network Extensions and switch on \"Tey Filter\".");
  } else if ([process isOperatingSystemAtLeastVersion:{13, 0, 0}]) {
    _say(@"The system extension waits for your approval: open System Settings > Privacy & "
         @"Security and allow the system software of \"Tey Filter\".");
  } else {
    _say(@"The system extension waits for your approval: open System Preferences > Security "
         @"& Privacy > General and allow the system software of \"Tey Filter\".");
  }
}

- (void)request:(OSSystemExtensionRequest*)request
    didFinishWithResult:(OSSystemExtensionRequestResult)result {
  (void)request;
  _result = result;
  [self finish];
}

- (void)request:(OSSystemExtensionRequest*)request didFailWithError:(NSError*)error {
  (void)request;
  if (!(_keptSameVersion && error.code == OSSystemExtensionErrorRequestCanceled)) _error = error;
  [self finish];
}

- (void)request:(OSSystemExtensionRequest*)request
    foundProperties:(NSArray<OSSystemExtensionProperties*>*)properties {
  (void)request;
  _properties = properties;
  [self finish];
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
  TeyExtensionRequestWaiter* waiter =
      [[TeyExtensionRequestWaiter alloc] initWithSay:^(NSString* text) {
        sayCopy(text.UTF8String ? text.UTF8String : "");
      }];
  request.delegate = waiter;
  [OSSystemExtensionManager.sharedManager submitRequest:request];
  waitOnMainRunLoop(*waiter.done, kApprovalPatience);
  return waiter;
}

Expected<void> finish(TeyExtensionRequestWaiter* waiter, const std::string& what,
                      const std::function<void(const std::string&)>& say) {
  if (!waiter.done->load()) return Failure{what + ": no answer from the system in time", 0};
  if (waiter.error != nil) return requestFailure(what, waiter.error);
  if (waiter.result == OSSystemExtensionRequestWillCompleteAfterReboot) {
    say("The change completes when the Mac restarts.");
  }
  return {};
}

}  // namespace

Expected<void> activateExtension(const std::function<void(const std::string&)>& say) {
  @autoreleasepool {
    OSSystemExtensionRequest* request =
        [OSSystemExtensionRequest activationRequestForExtension:@(kExtensionBundleId)
                                                          queue:dispatch_get_main_queue()];
    return finish(submit(request, say), "the system extension was not activated", say);
  }
}

void activateExtensionAtLaunch(std::function<void(Expected<void>)> done) {
  // The request holds its delegate weakly: this set holds each until its request has finished.
  static NSMutableSet<TeyExtensionRequestWaiter*>* pending = [NSMutableSet set];
  auto sayNothing = [](const std::string&) {};
  auto doneCopy = std::make_shared<std::function<void(Expected<void>)>>(std::move(done));
  OSSystemExtensionRequest* request =
      [OSSystemExtensionRequest activationRequestForExtension:@(kExtensionBundleId)
                                                        queue:dispatch_get_main_queue()];
  TeyExtensionRequestWaiter* waiter = [[TeyExtensionRequestWaiter alloc] initWithSay:^(NSString*){
  }];
  __weak TeyExtensionRequestWaiter* weakWaiter = waiter;
  waiter.finished = ^{
    TeyExtensionRequestWaiter* finished = weakWaiter;
    if (finished == nil) return;
    [pending removeObject:finished];
    if (*doneCopy)
      (*doneCopy)(finish(finished, "the system extension was not activated", sayNothing));
  };
  [pending addObject:waiter];
  request.delegate = waiter;
  [OSSystemExtensionManager.sharedManager submitRequest:request];
}

Expected<void> deactivateExtension(const std::function<void(const std::string&)>& say) {
  @autoreleasepool {
    OSSystemExtensionRequest* request =
        [OSSystemExtensionRequest deactivationRequestForExtension:@(kExtensionBundleId)
                                                            queue:dispatch_get_main_queue()];
    return finish(submit(request, say), "the system extension was not deactivated", say);
  }
}

Expected<ExtensionState> extensionState() {
  @autoreleasepool {
    OSSystemExtensionRequest* request =
        [OSSystemExtensionRequest propertiesRequestForExtension:@(kExtensionBundleId)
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
