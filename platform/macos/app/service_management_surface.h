// SMAppService (macOS 13 and later) where the SDK declares it. For checks with an older SDK,
// TEY_DECLARE_MACOS13_SURFACE adds our own declaration of it, written from Apple's
// documentation with its types and availability, so that path is compiled too. The class is
// looked up at run time (NSClassFromString), never linked, so the app still starts on 12.
#pragma once

#include <Availability.h>
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#if defined(__MAC_13_0) && __MAC_OS_X_VERSION_MAX_ALLOWED >= __MAC_13_0
#define TEY_SDK_HAS_MACOS13 1
#elif defined(TEY_DECLARE_MACOS13_SURFACE)
#define TEY_SDK_HAS_MACOS13 1

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, SMAppServiceStatus) {
  SMAppServiceStatusNotRegistered = 0,
  SMAppServiceStatusEnabled = 1,
  SMAppServiceStatusRequiresApproval = 2,
  SMAppServiceStatusNotFound = 3,
} API_AVAILABLE(macos(13.0)) API_UNAVAILABLE(ios, watchos, tvos);

API_AVAILABLE(macos(13.0)) API_UNAVAILABLE(ios, watchos, tvos) @interface SMAppService : NSObject
@property(class, readonly) SMAppService* mainAppService;
@property(readonly) SMAppServiceStatus status;
- (BOOL)registerAndReturnError:(NSError* _Nullable*)error;
- (BOOL)unregisterAndReturnError:(NSError* _Nullable*)error;
@end

NS_ASSUME_NONNULL_END

#else
#define TEY_SDK_HAS_MACOS13 0
#endif

// SMLoginItemSetEnabled, which macOS 13 deprecates, is needed only while the app also runs on
// earlier systems.
#define TEY_RUNS_BEFORE_MACOS13 (__MAC_OS_X_VERSION_MIN_REQUIRED < 130000)
