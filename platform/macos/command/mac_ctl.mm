#import <Foundation/Foundation.h>

#include "platform/macos/command/mac_ctl.h"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/escape_text.h"
#include "common/time_source.h"
#include "companion/bundle_owner.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_options.h"
#include "companion/ctl_time.h"
#include "companion/filter_preferences.h"
#include "companion/mac_install.h"
#include "companion/mac_rights.h"
#include "companion/managed_filter.h"
#include "companion/user_names.h"
#include "platform/macos/apple_platform.h"
#include "platform/macos/command/authorization.h"
#include "platform/macos/command/filter_manager_preferences.h"
#include "platform/macos/command/system_extension.h"

namespace {

using namespace tey;

const auto wallClock = std::make_shared<const RealTimeSource>();

void say(const std::string& text) { std::cout << text << std::endl; }

// The frameworks behind install and uninstall.
class SystemMacFilter final : public MacFilterSystem {
 public:
  Expected<void> activateExtension(const Say& say) override {
    return macos::activateExtension(say);
  }
  Expected<void> deactivateExtension(const Say& say) override {
    return macos::deactivateExtension(say);
  }
  Expected<std::optional<FilterConfigurationFacts>> configuration() override {
    return macos::filterConfigurationFacts();
  }
  Expected<ConfigurationChange> saveConfiguration() override {
    return macos::installFilterConfiguration();
  }
  Expected<ConfigurationChange> removeConfiguration() override {
    return macos::removeFilterConfiguration();
  }
  Expected<void> defineRights() override { return macos::defineCompanionRights(); }
};

Expected<VerbResult> status() {
  const auto extension = macos::extensionState();
  if (!extension) return extension.failure();
  const auto filter = macos::filterStatus(wallClock->now());
  if (!filter) return filter.failure();
  const auto& e = extension.value();
  const auto& f = filter.value();
  ExtensionStatus state;
  state.extensionFound = e.found;
  state.extensionActive = e.enabled;
  state.awaitingApproval = e.awaitingApproval;
  state.filterInstalled = f.installed;
  state.filterEnabled = f.enabled;
  state.blocks = f.blocks;
  state.managed = f.managed;
  return VerbResult(std::move(state));
}

int why(const BlockListStore& store, const CtlOptions& options, CtlStreams io) {
  // The verb table checked the operand: one process id.
  const auto pid = parseProcessId(options.operands.front());
  if (!pid) return kCtlBadInput;
  const auto blocks = readBlocks(store, io);
  if (!blocks) return kCtlFailed;
  const WallTime now = wallClock->now();
  const macos::AppleProcessLayer processes;
  const auto owner = explainBundleOwner(
      processes, std::make_shared<macos::FoundationInfoPlistReader>(), *pid, *blocks, now);
  return printBundleOwner(owner, options.json, now, io);
}

// The verbs of macOS: the system extension, the filter, and the bundle chain.
std::optional<int> macVerb(Verb verb, const CtlOptions& options, BlockListStore& store,
                           CtlStreams io) {
  switch (verb) {
    case Verb::why:
      return why(store, options, io);
    case Verb::install: {
      SystemMacFilter system;
      return macInstallVerb(system, say, io);
    }
    case Verb::uninstall: {
      SystemMacFilter system;
      return macUninstallVerb(system, say, io);
    }
    case Verb::apps:
      return refuse(io, "apps is for Linux; on a Mac, ask why PID");
    default:
      return std::nullopt;
  }
}

// The filter preferences outlive every store made on them.
macos::FilterManagerPreferences preferences;

// Before a verb saves: the right its change needs of the person running the command.
std::optional<int> authorize(const CtlOptions& options, CtlStreams io) {
  macos::SystemRightsAuthority authority;
  const PreferencesBlockListStore store(preferences);
  return checkRights(options, static_cast<std::uint32_t>(::getuid()), store, authority,
                     wallClock->now(), io);
}

std::string text(NSString* value) { return value ? std::string(value.UTF8String) : std::string(); }

}  // namespace

namespace tey {

CommandPlatform MacCtlPlatform::platform() const { return CommandPlatform::macos; }

std::unique_ptr<BlockListStore> MacCtlPlatform::store(const CtlOptions&) const {
  return std::make_unique<PreferencesBlockListStore>(preferences);
}

WallTime MacCtlPlatform::now() const { return wallClock->now(); }

std::optional<CtlAnswer> MacCtlPlatform::verb(Verb verb, const CtlOptions& options,
                                              BlockListStore& store, CtlStreams io) const {
  // status answers with data, which the command prints and the menu-bar app draws.
  if (verb == Verb::status) return CtlAnswer::of(status(), {wallClock->now(), options.json});
  const auto written = macVerb(verb, options, store, io);
  if (!written) return std::nullopt;
  return CtlAnswer::written(*written);
}

std::optional<CtlAnswer> MacCtlPlatform::first(const CtlOptions& options, CtlStreams io) const {
  const auto status = authorize(options, io);
  if (!status) return std::nullopt;
  return CtlAnswer::written(*status);
}

std::optional<std::uint32_t> MacCtlPlatform::userId(const std::string& name) const {
  return userIdOf(name);
}

std::string MacCtlPlatform::userName(std::uint32_t uid) const { return userNameOf(uid); }

std::optional<std::vector<InstalledRow>> MacCtlPlatform::installedApps() const {
  @autoreleasepool {
    std::vector<InstalledRow> apps;
    NSFileManager* files = NSFileManager.defaultManager;
    NSMutableArray<NSURL*>* folders = [NSMutableArray array];
    [folders addObject:[NSURL fileURLWithPath:@"/Applications" isDirectory:YES]];
    [folders addObject:[NSURL fileURLWithPath:[NSHomeDirectory()
                                                  stringByAppendingPathComponent:@"Applications"]
                                  isDirectory:YES]];
    for (NSUInteger i = 0; i < folders.count; ++i) {
      NSArray<NSURL*>* entries =
          [files contentsOfDirectoryAtURL:folders[i]
               includingPropertiesForKeys:@[ NSURLIsDirectoryKey ]
                                  options:NSDirectoryEnumerationSkipsHiddenFiles
                                    error:nil];
      for (NSURL* entry in entries) {
        if ([entry.pathExtension isEqualToString:@"app"]) {
          NSBundle* bundle = [NSBundle bundleWithURL:entry];
          if (!bundle.bundleIdentifier) continue;
          apps.push_back({text(bundle.bundleIdentifier), text([files displayNameAtPath:entry.path]),
                          text(entry.path)});
        } else if (i < 2) {
          // Utilities, a vendor's folder: one level down, no further.
          NSNumber* directory = nil;
          [entry getResourceValue:&directory forKey:NSURLIsDirectoryKey error:nil];
          if (directory.boolValue) [folders addObject:entry];
        }
      }
    }
    return apps;
  }
}

std::optional<std::uint32_t> MacCtlPlatform::caller() const {
  return static_cast<std::uint32_t>(::getuid());
}

const CtlPlatform& macCtlPlatform() {
  static const MacCtlPlatform platform;
  return platform;
}

}  // namespace tey
