#import "platform/macos/TeyFilterDataProvider.h"

#include <memory>

#include "common/time_source.h"
#include "platform/macos/apple_filter_host.h"
#include "platform/macos/apple_platform.h"
#include "platform/macos/flow_translation.h"
#include "provider/filter_data_provider.h"

// The entry points this class overrides, declared again so that the compiler holds the
// implementation to them: a misspelt override would otherwise leave the superclass's method
// running, unnoticed.
@interface TeyFilterDataProvider ()
- (void)startFilterWithCompletionHandler:(void (^)(NSError* _Nullable error))completionHandler;
- (void)stopFilterWithReason:(NEProviderStopReason)reason
           completionHandler:(void (^)(void))completionHandler;
- (NEFilterNewFlowVerdict*)handleNewFlow:(NEFilterFlow*)flow;
- (NEFilterDataVerdict*)handleInboundDataFromFlow:(NEFilterFlow*)flow
                             readBytesStartOffset:(NSUInteger)offset
                                        readBytes:(NSData*)readBytes;
- (NEFilterDataVerdict*)handleOutboundDataFromFlow:(NEFilterFlow*)flow
                              readBytesStartOffset:(NSUInteger)offset
                                         readBytes:(NSData*)readBytes;
- (NEFilterDataVerdict*)handleInboundDataCompleteForFlow:(NEFilterFlow*)flow;
- (NEFilterDataVerdict*)handleOutboundDataCompleteForFlow:(NEFilterFlow*)flow;
@end

@implementation TeyFilterDataProvider {
  std::shared_ptr<tey::FilterDataProvider> _provider;
}

- (instancetype)init {
  if ((self = [super init])) {
    _provider =
        tey::FilterDataProvider::create({std::make_shared<tey::macos::AppleFilterHost>(self),
                                         std::make_shared<tey::macos::AppleProcessLayer>(),
                                         std::make_shared<tey::macos::FoundationInfoPlistReader>(),
                                         std::make_shared<tey::RealTimeSource>(), nullptr});
  }
  return self;
}

- (void)dealloc {
  // The core provider ends its observation of this object, which must happen while this object
  // can still be asked to remove it.
  _provider.reset();
}

- (void)startFilterWithCompletionHandler:(void (^)(NSError* _Nullable error))completionHandler {
  void (^completion)(NSError* _Nullable) = [completionHandler copy];
  // The core reports settings errors to the log and always completes without one.
  _provider->startFilterWithCompletionHandler(
      [completion](std::optional<tey::HostError>) { completion(nil); });
}

- (void)stopFilterWithReason:(NEProviderStopReason)reason
           completionHandler:(void (^)(void))completionHandler {
  void (^completion)(void) = [completionHandler copy];
  _provider->stopFilterWithReason(tey::StopReason::other, [completion] { completion(); });
  (void)reason;  // the reason is not looked at
}

- (NEFilterNewFlowVerdict*)handleNewFlow:(NEFilterFlow*)flow {
  return tey::macos::platformVerdict(
      _provider->handleNewFlow(tey::macos::filterFlowFrom(flow)).verdict);
}

- (NEFilterDataVerdict*)handleInboundDataFromFlow:(NEFilterFlow*)flow
                             readBytesStartOffset:(NSUInteger)offset
                                        readBytes:(NSData*)readBytes {
  (void)readBytes;  // decisions rest on the owner, never on the bytes
  return tey::macos::platformVerdict(
      _provider->handleInboundDataFromFlow(tey::macos::filterFlowFrom(flow), offset, {}).verdict);
}

- (NEFilterDataVerdict*)handleOutboundDataFromFlow:(NEFilterFlow*)flow
                              readBytesStartOffset:(NSUInteger)offset
                                         readBytes:(NSData*)readBytes {
  (void)readBytes;
  return tey::macos::platformVerdict(
      _provider->handleOutboundDataFromFlow(tey::macos::filterFlowFrom(flow), offset, {}).verdict);
}

// The end of a flow's data in each direction is decided by the same rules as its data: a block
// that began meanwhile cuts the flow here too.
- (NEFilterDataVerdict*)handleInboundDataCompleteForFlow:(NEFilterFlow*)flow {
  return tey::macos::completeVerdict(
      _provider->handleInboundDataFromFlow(tey::macos::filterFlowFrom(flow), 0, {}).verdict);
}

- (NEFilterDataVerdict*)handleOutboundDataCompleteForFlow:(NEFilterFlow*)flow {
  return tey::macos::completeVerdict(
      _provider->handleOutboundDataFromFlow(tey::macos::filterFlowFrom(flow), 0, {}).verdict);
}

@end
