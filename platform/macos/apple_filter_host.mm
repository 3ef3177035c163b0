#import "platform/macos/apple_filter_host.h"

#include "platform/macos/apple_platform.h"
#include "platform/macos/configuration_observation.h"
#include "platform/macos/sdk_surface.h"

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

}  // namespace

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

std::shared_ptr<const FilterConfiguration> AppleFilterHost::filterConfiguration() const {
  auto configuration = std::make_shared<FilterConfiguration>();
  NEFilterDataProvider* provider = provider_;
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

std::unique_ptr<Observation> AppleFilterHost::observeFilterConfiguration(
    std::function<void()> handler) {
  NEFilterDataProvider* provider = provider_;
  if (provider == nil) return nullptr;
  return macos::observeFilterConfiguration(provider, std::move(handler));
}

NotificationToken AppleFilterHost::addConfigurationChangeObserver(std::function<void()> handler) {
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

void AppleFilterHost::removeObserver(NotificationToken token) {
  id registered = tokens_.with([&](Tokens& tokens) -> id {
    const auto found = tokens.registered.find(token.id);
    if (found == tokens.registered.end()) return nil;
    id value = found->second;
    tokens.registered.erase(found);
    return value;
  });
  if (registered != nil) [NSNotificationCenter.defaultCenter removeObserver:registered];
}

void AppleFilterHost::applySettings(const FilterSettings& settings,
                                    std::function<void(std::optional<HostError>)> completion) {
  NEFilterDataProvider* provider = provider_;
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
  NEFilterSettings* filterSettings =
      [[NEFilterSettings alloc] initWithRules:rules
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

}  // namespace tey::macos
