// Compile-check declarations (see ../README.md): the content-filter surface of the Network
// Extension framework that the adapter uses.
#pragma once

#include <Foundation/Foundation.h>
#include <Network/Network.h>

// Declares the types through which a content filter meets the system: nothing has a body here, so
// code built on it can be compiled but not run. A data provider gets a flow in handleNewFlow: and
// answers with a new-flow verdict. If that verdict asks for data, the inbound and outbound
// handlers get byte ranges of the same flow and answer with data verdicts. Rules are built from
// the inside out: a network rule goes into a filter rule, filter rules into settings, and the
// settings into applySettings:.
NS_ASSUME_NONNULL_BEGIN

typedef NSInteger NEProviderStopReason;
// A plain integer, like the protocol and direction types below, so the compiler accepts one in
// place of another; the order of arguments in a rule has to be checked by eye.
typedef NSInteger NEFilterAction;
// Static constants give an including file its own copy, so using them needs no symbol at link
// time.
static const NEFilterAction NEFilterActionAllow = 1;
static const NEFilterAction NEFilterActionDrop = 2;
static const NEFilterAction NEFilterActionRemediate = 3;
static const NEFilterAction NEFilterActionFilterData = 4;
typedef NSInteger NENetworkRuleProtocol;
static const NENetworkRuleProtocol NENetworkRuleProtocolAny = 0;
typedef NSInteger NETrafficDirection;
static const NETrafficDirection NETrafficDirectionAny = 0;

#ifdef __cplusplus
extern "C" {
#endif
// Only declared, unlike the constants above: code that uses the name compiles, but linking needs a
// definition from elsewhere.
extern NSString* const NEFilterConfigurationDidChangeNotification;
#ifdef __cplusplus
}
#endif

// An empty base: a holder must find out that the object is an NWHostEndpoint before it reads a
// hostname.
@interface NWEndpoint : NSObject
@end

@interface NWHostEndpoint : NWEndpoint
+ (instancetype)endpointWithHostname:(NSString*)hostname port:(NSString*)port;
// The port goes in as a string at creation and has no property here, so only the hostname can be
// read back.
@property(readonly) NSString* hostname;
@end

@interface NEProvider : NSObject
+ (void)startSystemExtensionMode;
@end

@interface NEFilterProviderConfiguration : NSObject
@property(copy, nullable) NSDictionary<NSString*, id>* vendorConfiguration;
@end

@interface NENetworkRule : NSObject
- (instancetype)initWithRemoteNetwork:(nullable NWHostEndpoint*)remoteNetwork
                         remotePrefix:(NSUInteger)remotePrefix
                         localNetwork:(nullable NWHostEndpoint*)localNetwork
                          localPrefix:(NSUInteger)localPrefix
                             protocol:(NENetworkRuleProtocol)protocol
                            direction:(NETrafficDirection)direction;
@end

@interface NEFilterRule : NSObject
- (instancetype)initWithNetworkRule:(NENetworkRule*)networkRule action:(NEFilterAction)action;
@end

@interface NEFilterSettings : NSObject
- (instancetype)initWithRules:(NSArray<NEFilterRule*>*)rules
                defaultAction:(NEFilterAction)defaultAction;
@end

@interface NEFilterFlow : NSObject
@property(readonly, nullable) NSData* sourceAppAuditToken;
@end

@interface NEFilterSocketFlow : NEFilterFlow
@property(readonly, nullable) NWEndpoint* remoteEndpoint;
// Nullable like the two endpoint properties around it, so a reader must cope with a flow whose
// remote end is not known.
@property(readonly, nullable) NSString* remoteHostname;
@property(readonly, nullable) nw_endpoint_t remoteFlowEndpoint;
@end

@interface NEFilterVerdict : NSObject
@end

@interface NEFilterNewFlowVerdict : NEFilterVerdict
+ (NEFilterNewFlowVerdict*)allowVerdict;
+ (NEFilterNewFlowVerdict*)dropVerdict;
+ (NEFilterNewFlowVerdict*)filterDataVerdictWithFilterInbound:(BOOL)filterInbound
                                             peekInboundBytes:(NSUInteger)peekInboundBytes
                                               filterOutbound:(BOOL)filterOutbound
                                            peekOutboundBytes:(NSUInteger)peekOutboundBytes;
@end

@interface NEFilterDataVerdict : NEFilterVerdict
+ (NEFilterDataVerdict*)allowVerdict;
+ (NEFilterDataVerdict*)dropVerdict;
+ (NEFilterDataVerdict*)dataVerdictWithPassBytes:(NSUInteger)passBytes
                                       peekBytes:(NSUInteger)peekBytes;
@end

@interface NEFilterProvider : NEProvider
@property(readonly) NEFilterProviderConfiguration* filterConfiguration;
- (void)startFilterWithCompletionHandler:(void (^)(NSError* _Nullable error))completionHandler;
- (void)stopFilterWithReason:(NEProviderStopReason)reason
           completionHandler:(void (^)(void))completionHandler;
@end

@interface NEFilterDataProvider : NEFilterProvider
- (NEFilterNewFlowVerdict*)handleNewFlow:(NEFilterFlow*)flow;
- (NEFilterDataVerdict*)handleInboundDataFromFlow:(NEFilterFlow*)flow
                             readBytesStartOffset:(NSUInteger)offset
                                        readBytes:(NSData*)readBytes;
- (NEFilterDataVerdict*)handleOutboundDataFromFlow:(NEFilterFlow*)flow
                              readBytesStartOffset:(NSUInteger)offset
                                         readBytes:(NSData*)readBytes;
- (void)applySettings:(nullable NEFilterSettings*)settings
    completionHandler:(void (^)(NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
