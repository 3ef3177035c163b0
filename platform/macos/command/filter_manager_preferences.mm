#import "platform/macos/command/filter_manager_preferences.h"

#import <NetworkExtension/NetworkExtension.h>

#include <atomic>
#include <memory>

#include "blocklist/filter_block_list.h"
#include "companion/mobileconfig.h"
#include "platform/macos/apple_platform.h"
#include "platform/macos/command/run_loop_wait.h"

namespace tey::macos {

namespace {

constexpr double kFrameworkPatience = 30;  // seconds

Failure frameworkFailure(const std::string& what, NSError* _Nullable error) {
  const char* text = error.localizedDescription.UTF8String;
  return Failure{what + ": " + (text ? text : "no reason given"), 0};
}

// Runs one framework call that completes with an error, and waits for it.
std::optional<Failure> waitFor(const std::string& what,
                               void (^call)(void (^completion)(NSError* _Nullable))) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  __block NSError* failure = nil;
  call(^(NSError* _Nullable error) {
    failure = error;
    done->store(true);
  });
  if (!waitOnMainRunLoop(*done, kFrameworkPatience)) {
    return Failure{what + ": the system did not answer in time", 0};
  }
  if (failure != nil) return frameworkFailure(what, failure);
  return std::nullopt;
}

std::optional<Failure> load() {
  return waitFor("cannot load the filter configuration", ^(void (^completion)(NSError*)) {
    [NEFilterManager.sharedManager loadFromPreferencesWithCompletionHandler:completion];
  });
}

std::optional<Failure> save() {
  return waitFor("the system refused the filter configuration", ^(void (^completion)(NSError*)) {
    [NEFilterManager.sharedManager saveToPreferencesWithCompletionHandler:completion];
  });
}

// The configuration of our extension, or nothing when none (or another vendor's) is saved.
NEFilterProviderConfiguration* _Nullable ourConfiguration() {
  NEFilterProviderConfiguration* configuration = NEFilterManager.sharedManager.providerConfiguration;
  NSString* provider = configuration.filterDataProviderBundleIdentifier;
  if (configuration == nil || provider == nil ||
      ![provider isEqualToString:@(kExtensionBundleId)]) {
    return nil;
  }
  return configuration;
}

std::variant<PlistDictionary, Failure> vendorOf(NEFilterProviderConfiguration* configuration) {
  NSDictionary* vendor = configuration.vendorConfiguration;
  if (vendor == nil) return PlistDictionary{};
  std::string problem;
  auto value = plistValueFromObject(vendor, &problem);
  auto* dictionary = value ? std::get_if<PlistDictionary>(&value->value) : nullptr;
  if (dictionary == nullptr) return Failure{"the saved block list cannot be read: " + problem, 0};
  return std::move(*dictionary);
}

}  // namespace

std::variant<PlistDictionary, Failure> FilterManagerPreferences::loadVendorConfiguration() const {
  @autoreleasepool {
    if (auto failure = load()) return *failure;
    NEFilterProviderConfiguration* configuration = ourConfiguration();
    if (configuration == nil) {
      return Failure{"the filter is not installed; run: tey-filter-ctl install", 0};
    }
    return vendorOf(configuration);
  }
}

std::optional<Failure> FilterManagerPreferences::saveVendorConfiguration(
    const PlistDictionary& vendor) {
  @autoreleasepool {
    // Loaded again at once before the save: the save writes the whole configuration.
    if (auto failure = load()) return failure;
    NEFilterProviderConfiguration* configuration = ourConfiguration();
    if (configuration == nil) {
      return Failure{"the filter is not installed; run: tey-filter-ctl install", 0};
    }
    configuration.vendorConfiguration = objectFromPlistValue(PlistValue(vendor));
    return save();
  }
}

std::optional<Failure> installFilterConfiguration() {
  @autoreleasepool {
    if (auto failure = load()) return failure;
    NEFilterManager* manager = NEFilterManager.sharedManager;
    NEFilterProviderConfiguration* existing = ourConfiguration();
    NEFilterProviderConfiguration* configuration = [[NEFilterProviderConfiguration alloc] init];
    configuration.filterSockets = YES;
    configuration.filterPackets = NO;
    configuration.filterDataProviderBundleIdentifier = @(kExtensionBundleId);
    // A block list already saved stays: installing again never lifts a block.
    NSDictionary* kept = existing.vendorConfiguration;
    configuration.vendorConfiguration =
        kept != nil ? kept : @{@"blocked" : [NSDictionary dictionary]};
    manager.providerConfiguration = configuration;
    manager.localizedDescription = @"Tey Filter";
    manager.enabled = YES;
    return save();
  }
}

std::optional<Failure> removeFilterConfiguration() {
  @autoreleasepool {
    if (auto failure = load()) return failure;
    if (ourConfiguration() == nil) return std::nullopt;
    return waitFor("the system did not remove the filter configuration",
                   ^(void (^completion)(NSError*)) {
                     [NEFilterManager.sharedManager
                         removeFromPreferencesWithCompletionHandler:completion];
                   });
  }
}

std::variant<FilterStatus, Failure> filterStatus(WallTime now) {
  @autoreleasepool {
    if (auto failure = load()) return *failure;
    FilterStatus status;
    NEFilterProviderConfiguration* configuration = ourConfiguration();
    if (configuration == nil) return status;
    status.installed = true;
    status.enabled = NEFilterManager.sharedManager.enabled;
    auto vendor = vendorOf(configuration);
    if (auto* dictionary = std::get_if<PlistDictionary>(&vendor)) {
      for (const auto& [id, end] : *FilterBlockList::fromVendorConfiguration(*dictionary).expiry()) {
        if (wallTimeFromSeconds(end) > now && !isOwnProduct(id)) ++status.blocks;
      }
    }
    return status;
  }
}

}  // namespace tey::macos
