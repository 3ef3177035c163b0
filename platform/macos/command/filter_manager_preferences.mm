#import "platform/macos/command/filter_manager_preferences.h"

#import <NetworkExtension/NetworkExtension.h>

#include <memory>

#include "blocklist/filter_block_list.h"
#include "blocklist/list_keys.h"
#include "companion/mobileconfig.h"
#include "platform/macos/apple_platform.h"
#include "platform/macos/command/run_loop_wait.h"

namespace tey::macos {

namespace {

constexpr double kFrameworkPatience = 30;  // seconds

const char* const kNotInstalled = "the filter is not installed; run: tey-filter-ctl install";

Failure frameworkFailure(const std::string& what, NSError* _Nullable error) {
  const char* text = error.localizedDescription.UTF8String;
  return Failure{what + ": " + (text ? text : "no reason given"), 0};
}

// How an exchange ends: once, with nothing or the failure.
using Finish = void (^)(std::optional<Failure> failure);

// One exchange with the framework: the preferences loaded, then step with the manager, in the
// same turn of the main queue as the load's answer; step calls finish once, at once or from a
// later completion handler. Waits for finish.
Expected<void> exchange(void (^step)(NEFilterManager* manager, Finish finish)) {
  auto outcome = std::make_shared<std::optional<Failure>>();
  const bool answered = runOnMainAndWait(
      ^(dispatch_block_t finished) {
        assertMainQueue();
        NEFilterManager* manager = NEFilterManager.sharedManager;
        [manager loadFromPreferencesWithCompletionHandler:^(NSError* _Nullable error) {
          onMainQueue(^{
            assertMainQueue();
            if (error != nil) {
              *outcome = frameworkFailure("cannot load the filter configuration", error);
              finished();
              return;
            }
            step(manager, ^(std::optional<Failure> failure) {
              *outcome = std::move(failure);
              finished();
            });
          });
        }];
      },
      kFrameworkPatience);
  if (!answered) return Failure{"the system did not answer in time", 0};
  if (*outcome) return std::move(**outcome);
  return {};
}

// The configuration of our extension, or nothing when none (or another vendor's) is saved.
NEFilterProviderConfiguration* _Nullable ourConfiguration(NEFilterManager* manager) {
  assertMainQueue();
  NEFilterProviderConfiguration* configuration = manager.providerConfiguration;
  NSString* provider = configuration.filterDataProviderBundleIdentifier;
  if (configuration == nil || provider == nil ||
      ![provider isEqualToString:@(kExtensionBundleId)]) {
    return nil;
  }
  return configuration;
}

FilterConfigurationFacts factsOf(NEFilterProviderConfiguration* _Nullable configuration) {
  FilterConfigurationFacts facts;
  facts.ours = configuration != nil;
  NSString* organization = configuration.organization;
  if (organization.length > 0 && organization.UTF8String)
    facts.organization = organization.UTF8String;
  return facts;
}

std::optional<FilterConfigurationFacts> managedFacts(
    NEFilterProviderConfiguration* _Nullable configuration) {
  const auto facts = factsOf(configuration);
  if (!isManagedConfiguration(facts)) return std::nullopt;
  return facts;
}

// A save the system refused as not ours to make: the configuration is a profile's.
bool deniedAsManaged(NSError* _Nullable error) {
  return [error.domain isEqualToString:NEFilterErrorDomain] &&
         error.code == NEFilterManagerErrorConfigurationPermissionDenied;
}

// A save refused as a profile's configuration ends as a refusal that says so, or, with denied
// given, there (and the exchange ends without a failure).
void save(NEFilterManager* manager, NEFilterProviderConfiguration* _Nullable ours,
          const std::string& what, Finish finish,
          std::shared_ptr<ConfigurationChange> denied = nullptr) {
  assertMainQueue();
  const std::string failureText = what;
  [manager saveToPreferencesWithCompletionHandler:^(NSError* _Nullable error) {
    onMainQueue(^{
      if (error == nil) return finish(std::nullopt);
      if (deniedAsManaged(error)) {
        auto facts = factsOf(ours);
        facts.ours = true;
        facts.saveDenied = true;
        if (denied) {
          denied->managed = facts;
          return finish(std::nullopt);
        }
        return finish(Failure{managedRefusal(facts, "save"), 0});
      }
      finish(frameworkFailure(failureText, error));
    });
  }];
}

Expected<PlistDictionary> vendorOf(NEFilterProviderConfiguration* configuration) {
  NSDictionary* vendor = configuration.vendorConfiguration;
  if (vendor == nil) return PlistDictionary{};
  auto value = plistValueFromObject(vendor);
  // A top that is not a dictionary has no reason of the walk's own.
  const std::string problem = value ? std::string() : value.failure().what;
  auto* dictionary = value ? std::get_if<PlistDictionary>(&value->value) : nullptr;
  if (dictionary == nullptr) return Failure{"the saved block list cannot be read: " + problem, 0};
  return std::move(*dictionary);
}

}  // namespace

Expected<PlistDictionary> FilterManagerPreferences::loadVendorConfiguration() const {
  auto vendor = std::make_shared<Expected<PlistDictionary>>(PlistDictionary{});
  if (auto done = exchange(^(NEFilterManager* manager, Finish finish) {
        NEFilterProviderConfiguration* configuration = ourConfiguration(manager);
        if (configuration == nil) return finish(Failure{kNotInstalled, 0});
        *vendor = vendorOf(configuration);
        finish(std::nullopt);
      });
      !done) {
    return done.failure();
  }
  return std::move(*vendor);
}

Expected<void> FilterManagerPreferences::saveVendorConfiguration(const PlistDictionary& vendor) {
  // Made here, on the caller's thread: the framework's thread only sets it.
  NSDictionary* object = objectFromPlistValue(PlistValue(vendor));
  // Loaded again in the same exchange as the save: the save writes the whole configuration.
  return exchange(^(NEFilterManager* manager, Finish finish) {
    NEFilterProviderConfiguration* configuration = ourConfiguration(manager);
    if (configuration == nil) return finish(Failure{kNotInstalled, 0});
    if (const auto managed = managedFacts(configuration)) {
      return finish(Failure{managedRefusal(*managed, "save"), 0});
    }
    configuration.vendorConfiguration = object;
    save(manager, configuration, "the system refused the filter configuration", finish);
  });
}

Expected<std::optional<FilterConfigurationFacts>> filterConfigurationFacts() {
  auto facts = std::make_shared<std::optional<FilterConfigurationFacts>>();
  if (auto done = exchange(^(NEFilterManager* manager, Finish finish) {
        if (NEFilterProviderConfiguration* configuration = ourConfiguration(manager)) {
          *facts = factsOf(configuration);
        }
        finish(std::nullopt);
      });
      !done) {
    return done.failure();
  }
  return *facts;
}

Expected<ConfigurationChange> installFilterConfiguration() {
  auto outcome = std::make_shared<ConfigurationChange>();
  if (auto done = exchange(^(NEFilterManager* manager, Finish finish) {
        NEFilterProviderConfiguration* existing = ourConfiguration(manager);
        // A profile's configuration is left as it is: activating the extension was the job.
        if ((outcome->managed = managedFacts(existing))) return finish(std::nullopt);
        NEFilterProviderConfiguration* configuration = [[NEFilterProviderConfiguration alloc] init];
        configuration.filterSockets = YES;
        configuration.filterPackets = NO;
        configuration.filterDataProviderBundleIdentifier = @(kExtensionBundleId);
        // A block list already saved stays: installing again never lifts a block.
        NSDictionary* kept = existing.vendorConfiguration;
        configuration.vendorConfiguration =
            kept != nil ? kept
                        : @{@(std::string(kBlockedKey).c_str()) : [NSDictionary dictionary]};
        manager.providerConfiguration = configuration;
        manager.localizedDescription = @"Tey Filter";
        manager.enabled = YES;
        save(manager, existing, "the system refused the filter configuration", finish, outcome);
      });
      !done) {
    return done.failure();
  }
  return *outcome;
}

Expected<ConfigurationChange> removeFilterConfiguration() {
  auto outcome = std::make_shared<ConfigurationChange>();
  if (auto done = exchange(^(NEFilterManager* manager, Finish finish) {
        NEFilterProviderConfiguration* configuration = ourConfiguration(manager);
        if (configuration == nil) return finish(std::nullopt);
        if ((outcome->managed = managedFacts(configuration))) return finish(std::nullopt);
        [manager removeFromPreferencesWithCompletionHandler:^(NSError* _Nullable error) {
          onMainQueue(^{
            finish(error == nil
                       ? std::nullopt
                       : std::optional<Failure>(frameworkFailure(
                             "the system did not remove the filter configuration", error)));
          });
        }];
      });
      !done) {
    return done.failure();
  }
  return *outcome;
}

Expected<FilterStatus> filterStatus(WallTime now) {
  auto status = std::make_shared<FilterStatus>();
  if (auto done = exchange(^(NEFilterManager* manager, Finish finish) {
        NEFilterProviderConfiguration* configuration = ourConfiguration(manager);
        if (configuration == nil) return finish(std::nullopt);
        status->installed = true;
        status->enabled = manager.enabled;
        status->managed = managedFacts(configuration);
        auto vendor = vendorOf(configuration);
        if (vendor) {
          for (const auto& [id, end] :
               *FilterBlockList::fromVendorConfiguration(vendor.value()).expiry()) {
            if (wallTimeFromSeconds(end) > now && !isOwnProduct(id)) ++status->blocks;
          }
        }
        finish(std::nullopt);
      });
      !done) {
    return done.failure();
  }
  return *status;
}

}  // namespace tey::macos
