#import "platform/macos/TeyFilterDataProvider.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "common/guarded.h"
#include "common/time_source.h"
#include "platform/macos/apple_platform.h"
#include "platform/macos/sdk_surface.h"
#include "provider/filter_data_provider.h"

namespace {

// The key-value observation's context: tells our change records apart from a superclass's.
void* const kConfigurationContext = const_cast<void**>(&kConfigurationContext);

}  // namespace

// One observation of a provider's "filterConfiguration", ended by -invalidate. The provider
// owns this object (through the core provider's observation handle) and so outlives it; the
// reference is unretained because a weak one is already nil while the provider deallocates,
// when the observation must still be removed from it.
@interface TeyConfigurationObservation : NSObject
- (instancetype)initWithProvider:(NEFilterProvider*)provider handler:(void (^)(void))handler;
- (void)invalidate;
@end

// The handler is read on the thread that reports a change and cleared by -invalidate on
// another: both go through the state's own lock.
@implementation TeyConfigurationObservation {
  struct State {
    __unsafe_unretained NEFilterProvider* provider;
    void (^handler)(void);
  };
  std::unique_ptr<tey::Guarded<State>> _state;
}

- (instancetype)initWithProvider:(NEFilterProvider*)provider handler:(void (^)(void))handler {
  if ((self = [super init])) {
    _state = std::make_unique<tey::Guarded<State>>(State{provider, [handler copy]});
    [provider addObserver:self
               forKeyPath:@"filterConfiguration"
                  options:NSKeyValueObservingOptionNew
                  context:kConfigurationContext];
  }
  return self;
}

- (void)invalidate {
  NEFilterProvider* provider = _state->with([](State& state) {
    NEFilterProvider* observed = state.provider;
    state.provider = nil;
    state.handler = nil;
    return observed;
  });
  // Removed outside the lock: removal waits for a change report under way, which may be
  // waiting for the lock.
  if (provider != nil) {
    [provider removeObserver:self forKeyPath:@"filterConfiguration" context:kConfigurationContext];
  }
}

- (void)observeValueForKeyPath:(nullable NSString*)keyPath
                      ofObject:(nullable id)object
                        change:(nullable NSDictionary*)change
                       context:(nullable void*)context {
  if (context != kConfigurationContext) {
    [super observeValueForKeyPath:keyPath ofObject:object change:change context:context];
    return;
  }
  void (^handler)(void) = _state->with([](const State& state) { return state.handler; });
  if (handler) handler();
}

@end

namespace tey::macos {
namespace {

// The core's numbers are the platform's; anything else matches everything, as 0 does.
NENetworkRuleProtocol networkRuleProtocol(int protocol) {
  switch (protocol) {
    case NENetworkRuleProtocolTCP:
      return NENetworkRuleProtocolTCP;
    case NENetworkRuleProtocolUDP:
      return NENetworkRuleProtocolUDP;
    default:
      return NENetworkRuleProtocolAny;
  }
}

NETrafficDirection trafficDirection(int direction) {
  switch (direction) {
    case NETrafficDirectionInbound:
      return NETrafficDirectionInbound;
    case NETrafficDirectionOutbound:
      return NETrafficDirectionOutbound;
    default:
      return NETrafficDirectionAny;
  }
}

// The rule with the newest API the running system has.
NENetworkRule* platformNetworkRule(const NetworkRule& rule) {
#if TEY_SDK_HAS_MACOS15
  if (@available(macOS 15.0, *)) {
    const auto endpoint = [](const std::optional<std::string>& network) -> nw_endpoint_t {
      return network ? nw_endpoint_create_host(network->c_str(), "0") : nil;
    };
    return [[NENetworkRule alloc]
        initWithRemoteNetworkEndpoint:endpoint(rule.remoteNetwork)
                         remotePrefix:static_cast<NSUInteger>(rule.remotePrefix)
                 localNetworkEndpoint:endpoint(rule.localNetwork)
                          localPrefix:static_cast<NSUInteger>(rule.localPrefix)
                             protocol:networkRuleProtocol(rule.protocol)
                            direction:trafficDirection(rule.direction)];
  }
#endif
#if TEY_RUNS_BEFORE_MACOS15
  const auto endpoint = [](const std::optional<std::string>& network) -> NWHostEndpoint* {
    if (!network) return nil;
    NSString* host = [NSString stringWithUTF8String:network->c_str()];
    return host ? [NWHostEndpoint endpointWithHostname:host port:@"0"] : nil;
  };
  return [[NENetworkRule alloc] initWithRemoteNetwork:endpoint(rule.remoteNetwork)
                                         remotePrefix:static_cast<NSUInteger>(rule.remotePrefix)
                                         localNetwork:endpoint(rule.localNetwork)
                                          localPrefix:static_cast<NSUInteger>(rule.localPrefix)
                                             protocol:networkRuleProtocol(rule.protocol)
                                            direction:trafficDirection(rule.direction)];
#else
  return nil;  // not reached: every system this build runs on has the API above
#endif
}

class ConfigurationObservation final : public Observation {
 public:
  explicit ConfigurationObservation(TeyConfigurationObservation* observation)
      : observation_(observation) {}
  ~ConfigurationObservation() override { [observation_ invalidate]; }

 private:
  TeyConfigurationObservation* observation_;
};

// The host calls on the provider object itself. Holds the provider weakly: the provider owns
// the core provider, which owns this.
class AppleFilterHost final : public FilterHost {
 public:
  explicit AppleFilterHost(TeyFilterDataProvider* provider) : provider_(provider) {}

  std::shared_ptr<const FilterConfiguration> filterConfiguration() const override {
    auto configuration = std::make_shared<FilterConfiguration>();
    TeyFilterDataProvider* provider = provider_;
    if (provider == nil) return configuration;
    @autoreleasepool {
      NSDictionary<NSString*, id>* vendor = provider.filterConfiguration.vendorConfiguration;
      if (vendor == nil) return configuration;
      // A vendor configuration that cannot be read whole is absent: the list becomes empty.
      auto value = plistValueFromObject(vendor);
      if (auto* dictionary = value ? std::get_if<PlistDictionary>(&value->value) : nullptr) {
        configuration->vendorConfiguration = std::move(*dictionary);
      }
    }
    return configuration;
  }

  std::unique_ptr<Observation> observeFilterConfiguration(std::function<void()> handler) override {
    TeyFilterDataProvider* provider = provider_;
    if (provider == nil) return nullptr;
    auto* observation = [[TeyConfigurationObservation alloc] initWithProvider:provider
                                                                      handler:^{
                                                                        handler();
                                                                      }];
    return std::make_unique<ConfigurationObservation>(observation);
  }

  NotificationToken addConfigurationChangeObserver(std::function<void()> handler) override {
    id token = [NSNotificationCenter.defaultCenter
        addObserverForName:NEFilterConfigurationDidChangeNotification
                    object:nil
                     queue:nil
                usingBlock:^(NSNotification*) {
                  handler();
                }];
    return tokens_.with([&](Tokens& tokens) {
      const NotificationToken issued{tokens.next++};
      tokens.registered[issued.id] = token;
      return issued;
    });
  }

  void removeObserver(NotificationToken token) override {
    id registered = tokens_.with([&](Tokens& tokens) -> id {
      const auto found = tokens.registered.find(token.id);
      if (found == tokens.registered.end()) return nil;
      id value = found->second;
      tokens.registered.erase(found);
      return value;
    });
    if (registered != nil) [NSNotificationCenter.defaultCenter removeObserver:registered];
  }

  void applySettings(const FilterSettings& settings,
                     std::function<void(std::optional<HostError>)> completion) override {
    TeyFilterDataProvider* provider = provider_;
    if (provider == nil) {
      completion(HostError{"the provider is gone"});
      return;
    }
    NSMutableArray<NEFilterRule*>* rules = [NSMutableArray array];
    for (const auto& rule : settings.rules) {
      [rules addObject:[[NEFilterRule alloc]
                           initWithNetworkRule:platformNetworkRule(rule.networkRule)
                                        action:static_cast<NEFilterAction>(rule.action)]];
    }
    NEFilterSettings* filterSettings = [[NEFilterSettings alloc]
        initWithRules:rules
        defaultAction:static_cast<NEFilterAction>(settings.defaultAction)];
    [provider applySettings:filterSettings
          completionHandler:^(NSError* _Nullable error) {
            if (error == nil) {
              completion(std::nullopt);
            } else {
              const char* text = error.localizedDescription.UTF8String;
              completion(HostError{text ? text : "unknown error"});
            }
          }];
  }

 private:
  struct Tokens {
    std::map<std::uint64_t, id> registered;
    std::uint64_t next = 1;
  };
  __weak TeyFilterDataProvider* provider_;
  Guarded<Tokens> tokens_;
};

}  // namespace
}  // namespace tey::macos

namespace tey::macos {
namespace {

// The flow as the core sees it.
FilterFlow filterFlowFrom(NEFilterFlow* flow) {
  FilterFlow out;
  NSData* token = flow.sourceAppAuditToken;
  if (token != nil) {
    const auto* bytes = static_cast<const std::uint8_t*>(token.bytes);
    out.sourceAppAuditToken = std::vector<std::uint8_t>(bytes, bytes + token.length);
  }
  out.isSocketFlow = [flow isKindOfClass:[NEFilterSocketFlow class]];
  if (!out.isSocketFlow) return out;
  NEFilterSocketFlow* socket = (NEFilterSocketFlow*)flow;
  // The remote end as the newest property that both the SDK and the running system have; the
  // core reads the one that was filled.
  bool newest = false;
#if TEY_SDK_HAS_MACOS15
  if (@available(macOS 15.0, *)) {
    newest = true;
    nw_endpoint_t remote = socket.remoteFlowEndpoint;
    if (remote != nil) {
      switch (nw_endpoint_get_type(remote)) {
        case nw_endpoint_type_host: {
          const char* name = nw_endpoint_get_hostname(remote);
          out.endpoints.remoteFlowEndpoint =
              FlowEndpoints::HostPort{name ? name : "", nw_endpoint_get_port(remote)};
          break;
        }
        case nw_endpoint_type_address: {
          char* address = nw_endpoint_copy_address_string(remote);
          out.endpoints.remoteFlowEndpoint =
              FlowEndpoints::HostPort{address ? address : "", nw_endpoint_get_port(remote)};
          std::free(address);
          break;
        }
        default:
          out.endpoints.remoteFlowEndpoint = FlowEndpoints::OtherKind{};
      }
    }
  }
#endif
  out.endpoints.osAtLeast15 = newest;
#if TEY_RUNS_BEFORE_MACOS15
  if (!newest) {
    NWEndpoint* remote = socket.remoteEndpoint;
    if ([remote isKindOfClass:[NWHostEndpoint class]]) {
      NSString* hostname = ((NWHostEndpoint*)remote).hostname;
      const char* text = hostname.UTF8String;
      out.endpoints.remoteEndpoint = FlowEndpoints::HostEndpoint{text ? text : ""};
    } else if (remote != nil) {
      out.endpoints.remoteEndpoint = FlowEndpoints::OtherKind{};
    }
  }
#endif
  NSString* hostname = socket.remoteHostname;
  if (hostname != nil) {
    const char* text = hostname.UTF8String;
    out.endpoints.remoteHostname = std::string(text ? text : "");
  }
  return out;
}

NEFilterNewFlowVerdict* platformVerdict(const NewFlowVerdict& verdict) {
  switch (verdict.kind) {
    case NewFlowVerdict::Kind::allow:
      return [NEFilterNewFlowVerdict allowVerdict];
    case NewFlowVerdict::Kind::drop:
      return [NEFilterNewFlowVerdict dropVerdict];
    case NewFlowVerdict::Kind::filterData:
      return [NEFilterNewFlowVerdict filterDataVerdictWithFilterInbound:verdict.filterInbound
                                                       peekInboundBytes:verdict.peekInboundBytes
                                                         filterOutbound:verdict.filterOutbound
                                                      peekOutboundBytes:verdict.peekOutboundBytes];
  }
  return [NEFilterNewFlowVerdict allowVerdict];
}

// At the end of a flow's data there is nothing more to pass or peek: the flow is allowed to
// finish, or dropped.
NEFilterDataVerdict* completeVerdict(const DataVerdict& verdict) {
  if (verdict.kind == DataVerdict::Kind::drop) return [NEFilterDataVerdict dropVerdict];
  return [NEFilterDataVerdict allowVerdict];
}

NEFilterDataVerdict* platformVerdict(const DataVerdict& verdict) {
  if (verdict.kind == DataVerdict::Kind::drop) return [NEFilterDataVerdict dropVerdict];
  return [NEFilterDataVerdict dataVerdictWithPassBytes:verdict.passBytes
                                             peekBytes:verdict.peekBytes];
}

}  // namespace
}  // namespace tey::macos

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
