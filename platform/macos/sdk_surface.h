// What the SDK in use declares, told apart at compile time; what the running system has is
// asked with @available where the newer API is called.
//
// The macOS 15 surface the adapter uses (a flow's remote end and network rules as
// nw_endpoint_t) is compiled only where the SDK declares it. For checks with an older SDK,
// TEY_DECLARE_MACOS15_SURFACE adds our own declarations of it, written from Apple's
// documentation with its types and availability, so that path is compiled too.
#pragma once

#include <Availability.h>
#import <Foundation/Foundation.h>
#import <Network/Network.h>
#import <NetworkExtension/NetworkExtension.h>

#if defined(__MAC_15_0) && __MAC_OS_X_VERSION_MAX_ALLOWED >= __MAC_15_0
#define TEY_SDK_HAS_MACOS15 1
#elif defined(TEY_DECLARE_MACOS15_SURFACE)
#define TEY_SDK_HAS_MACOS15 1

NS_ASSUME_NONNULL_BEGIN

@interface NEFilterSocketFlow (TeyMacOS15Surface)
@property(readonly, nullable) nw_endpoint_t remoteFlowEndpoint API_AVAILABLE(macos(15.0), ios(18.0))
    API_UNAVAILABLE(watchos, tvos);
@end

@interface NENetworkRule (TeyMacOS15Surface)
- (instancetype)initWithRemoteNetworkEndpoint:(nullable nw_endpoint_t)remoteNetwork
                                 remotePrefix:(NSUInteger)remotePrefix
                         localNetworkEndpoint:(nullable nw_endpoint_t)localNetwork
                                  localPrefix:(NSUInteger)localPrefix
                                     protocol:(NENetworkRuleProtocol)protocol
                                    direction:(NETrafficDirection)direction
    API_AVAILABLE(macos(15.0))API_UNAVAILABLE(ios, watchos, tvos);
@end

NS_ASSUME_NONNULL_END

// What macOS 15 deprecates, and this adapter must not use when it runs only there. A real
// macOS 15 SDK marks them deprecated; this SDK cannot, so a use is refused outright.
#if __MAC_OS_X_VERSION_MIN_REQUIRED >= 150000
#pragma GCC poison NWHostEndpoint endpointWithHostname initWithRemoteNetwork
#endif

#else
#define TEY_SDK_HAS_MACOS15 0
#endif

// The API that macOS 15 deprecates is needed only while the extension also runs on earlier
// systems; at a deployment target of 15 or later it is not compiled at all.
#if __MAC_OS_X_VERSION_MIN_REQUIRED < 150000
#define TEY_RUNS_BEFORE_MACOS15 1
#else
#define TEY_RUNS_BEFORE_MACOS15 0
#endif

#if !TEY_SDK_HAS_MACOS15 && !TEY_RUNS_BEFORE_MACOS15
#error "a deployment target of macOS 15 or later needs an SDK that declares macOS 15"
#endif
