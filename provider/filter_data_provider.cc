#include "provider/filter_data_provider.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "blocklist/list_keys.h"
#include "destination/local_destination.h"
#include "ownership/app_bundle_path.h"
#include "ownership/process_layer.h"
#include "ownership/process_path.h"
#include "provider/filter_log.h"
#include "provider/identity_judgement.h"

namespace tey {

struct FilterDataProvider::Owner {
  std::string& path;
  std::string& bundlePath;
  std::string& bundleIdentifier;
};

namespace {

FilterSettings allTrafficSettings() {
  FilterRule everything;
  everything.networkRule = NetworkRule{};
  everything.action = FilterAction::filterData;
  return FilterSettings{{everything}, FilterAction::allow};
}

// The per-thread text buffers of the ownership chain keep their capacity between decisions, so
// a decision on a known application allocates nothing.
struct ChainScratch {
  std::string path;
  std::string bundlePath;
  std::string bundleIdentifier;
};
thread_local ChainScratch scratch;

}  // namespace

std::shared_ptr<FilterDataProvider> FilterDataProvider::create(ProviderServices services) {
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(services)));
}

FilterDataProvider::FilterDataProvider(ProviderServices services)
    : services_(std::move(services)),
      owners_(std::make_shared<AppOwnerResolver>(services_.files)),
      blocked_(FilterBlockList::empty()) {}

FilterDataProvider::~FilterDataProvider() {
  owners_.reset();
  configObserver_.reset();        // ends the observation
  notificationObserver_.reset();  // the registration stays until stop; its handler finds us gone
}

void FilterDataProvider::startFilterWithCompletionHandler(
    std::function<void(std::optional<HostError>)> completion) {
  reloadBlockList();

  const std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  const auto reload = [weak] {
    if (const auto self = weak.lock()) self->reloadBlockList();
  };
  configObserver_ = services_.host->observeFilterConfiguration(reload);
  notificationObserver_ = services_.host->addConfigurationChangeObserver(reload);

  services_.host->applySettings(
      allTrafficSettings(), [completion = std::move(completion)](std::optional<HostError> error) {
        if (error) {
          filterLog().log(LogLevel::error, [&] {
            return "Could not apply filter settings: " + error->localizedDescription;
          });
        }
        completion(std::nullopt);
      });
}

void FilterDataProvider::setDropListener(std::function<void(const DropNotice&)> listener) {
  dropListener_.with([&](auto& l) { l = std::move(listener); });
}

void FilterDataProvider::stopFilterWithReason(StopReason, std::function<void()> completion) {
  configObserver_.reset();
  if (notificationObserver_) {
    services_.host->removeObserver(*notificationObserver_);
    notificationObserver_.reset();
  }
  completion();
}

void FilterDataProvider::reloadBlockList() {
  const auto configuration = services_.host->filterConfiguration();
  if (configuration &&
      loadedFrom_.with([&](const auto& loaded) { return loaded == configuration; })) {
    return;
  }
  // A host that read the list already hands it over with the configuration.
  const auto fresh = configuration && configuration->blockList
                         ? *configuration->blockList
                         : FilterBlockList::fromVendorConfiguration(
                               configuration ? configuration->vendorConfiguration : std::nullopt);
  // Compare outside the lock, then store only if the list compared against is still the one
  // stored; otherwise compare again with the newer one. Decisions wait for one pointer test and
  // one store, not for a walk through a long list.
  FilterBlockList seen = blockList();
  bool unchanged = false;
  for (;;) {
    unchanged = seen == fresh;
    const bool stored = blocked_.with([&](FilterBlockList& current) {
      if (current.expiry() != seen.expiry()) {
        seen = current;
        return false;
      }
      current = fresh;
      return true;
    });
    if (stored) break;
  }
  // The configuration it replaces goes here, outside the lock.
  auto replaced =
      loadedFrom_.with([&](auto& loaded) { return std::exchange(loaded, configuration); });
  if (unchanged) return;
  filterLog().log(LogLevel::defaultLevel, [&] {
    return "Blocked set now has " + std::to_string(static_cast<long>(fresh.size())) + " app(s)";
  });
  if (!fresh.unusableUsers().empty()) {
    filterLog().log(LogLevel::error, [&] {
      std::string names;
      for (const auto& name : fresh.unusableUsers())
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
      return std::string(kBlockedForUsersKey) + ": skipped " + names +
             ", which name no user's own blocks";
    });
  }
}

FilterBlockList FilterDataProvider::blockList() const {
  return blocked_.with([](const FilterBlockList& list) { return list; });
}

Decision<NewFlowVerdict> FilterDataProvider::handleNewFlow(const FilterFlow& flow,
                                                           Explanation* why) {
  return newFlowVerdict(flow, why);
}

Decision<NewFlowVerdict> FilterDataProvider::verdictForProcess(std::int32_t pid, Explanation* why) {
  FilterFlow flow;
  flow.isSocketFlow = true;
  flow.endpoints.osAtLeast15 = true;
  flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{"192.0.2.1", 443};  // TEST-NET-1
  flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
  return newFlowVerdict(flow, why, /*tell=*/false);
}

Decision<DataVerdict> FilterDataProvider::handleInboundDataFromFlow(const FilterFlow& flow,
                                                                    std::uint64_t,
                                                                    std::span<const std::uint8_t>,
                                                                    Explanation* why) {
  return dataVerdict(flow, why);
}

Decision<DataVerdict> FilterDataProvider::handleOutboundDataFromFlow(const FilterFlow& flow,
                                                                     std::uint64_t,
                                                                     std::span<const std::uint8_t>,
                                                                     Explanation* why) {
  return dataVerdict(flow, why);
}

std::optional<std::int32_t> FilterDataProvider::ownerPid(const FilterFlow& flow,
                                                         Explanation* why) const {
  std::optional<std::span<const std::uint8_t>> token;
  if (flow.sourceAppAuditToken) token = std::span<const std::uint8_t>(*flow.sourceAppAuditToken);
  const auto pid = pidFromAuditToken(*services_.processes, token);
  if (why) why->pid = pid;
  if (!pid || *pid < 1) return std::nullopt;
  return pid;
}

bool FilterDataProvider::signedByOwnTeam(const FilterFlow& flow) const {
  std::optional<std::span<const std::uint8_t>> bytes;
  if (flow.sourceAppAuditToken) bytes = std::span<const std::uint8_t>(*flow.sourceAppAuditToken);
  const auto token = auditTokenFromBytes(bytes);
  return token && services_.processes->signedByOwnTeam(*token) != false;
}

bool FilterDataProvider::findOwner(const FilterFlow& flow, Owner& owner, Explanation* why) {
  const auto pid = ownerPid(flow, why);
  if (!pid) return false;
  // A pid came from it, so the token is one.
  const auto token = auditTokenFromBytes(std::span<const std::uint8_t>(*flow.sourceAppAuditToken));
  if (!processPathOfTokenInto(*services_.processes, *token, *pid, owner.path)) return false;
  if (why) why->path = owner.path;
  if (!appBundlePathInto(owner.path, owner.bundlePath)) return false;
  if (why) why->bundlePath = owner.bundlePath;
  // Where the Info.plist names nothing (none at the outermost bundle, as in an iOS app's
  // Wrapper, or one the system keeps even from root), the identifier its code is signed with.
  if (!owners_->bundleIdentifierInto(owner.bundlePath, owner.bundleIdentifier) &&
      !signers_.identifierInto(*services_.processes, *token, owner.bundleIdentifier)) {
    return false;
  }
  if (why) why->bundleIdentifier = owner.bundleIdentifier;
  return true;
}

DecidedBy FilterDataProvider::identityStep(const FilterFlow& flow, Explanation* why, bool tell) {
  const auto pid = ownerPid(flow, why);
  if (!pid) return DecidedBy::noOwner;
  const auto identity = services_.identities->identify(*pid);
  if (!identity) return DecidedBy::noOwner;
  if (why) {
    why->path = identity->executable;
    why->ids = identity->ids;
    for (const auto& app : identity->ids) {
      if (app.source != IdSource::bundle) continue;
      why->bundlePath = identity->bundlePath;
      why->bundleIdentifier = app.id;
    }
  }
  const auto list = blocked_.with([](const FilterBlockList& current) { return current; });
  const auto judgement = judgeIdentity(*identity, list, services_.clock->now());
  if (why) {
    why->blockedUntil = judgement.blockedUntil;
    why->blockedFor = judgement.blockedFor;
  }
  if (judgement.blockedBy && tell) {
    noteDrop(judgement.blockedBy->id);
    const auto listener = dropListener_.with([](const auto& l) { return l; });
    if (listener) {
      listener({judgement.blockedBy->id, *pid, judgement.blockedUntil, judgement.blockedFor});
    }
  }
  return judgement.step;
}

bool FilterDataProvider::blockedNow(const FilterFlow& flow, const Owner& owner, Explanation* why,
                                    bool tell) {
  const auto list = blocked_.with([](const FilterBlockList& current) { return current; });
  const WallTime now = services_.clock->now();
  const ExpiryMap& expiry = *list.expiry();
  // The token's user is asked for only while some user has a block of their own.
  const ExpiryMap* own = nullptr;
  std::optional<std::uint32_t> user;
  if (list.hasUserBlocks()) {
    std::optional<std::span<const std::uint8_t>> bytes;
    if (flow.sourceAppAuditToken) bytes = std::span<const std::uint8_t>(*flow.sourceAppAuditToken);
    const auto token = auditTokenFromBytes(bytes);
    user = token ? services_.processes->auditTokenToEuid(*token) : std::nullopt;
    // Root's processes are never under a user's block.
    if (user && *user != 0) own = list.forUser(*user);
  }
  const std::string_view id = owner.bundleIdentifier;
  if (why) {
    if (const auto found = blockEndOf(id, expiry, own, user)) {
      why->blockedUntil = wallTimeFromSeconds(found->end);
      why->blockedFor = found->user;
    }
  }
  if (!isBlocked(id, owner.bundlePath, expiry, now) &&
      (own == nullptr || !isBlocked(id, owner.bundlePath, *own, now))) {
    return false;
  }
  if (tell) noteDrop(owner.bundleIdentifier);
  return true;
}

Decision<NewFlowVerdict> FilterDataProvider::newFlowVerdict(const FilterFlow& flow,
                                                            Explanation* why, bool tell) {
  if (!flow.isSocketFlow) return {NewFlowVerdict::allow(), DecidedBy::notSocket};
  const auto host = remoteHost(flow.endpoints);
  if (why && host) why->host = std::string(*host);
  if (host && isLocalDestination(*host)) {
    return {NewFlowVerdict::allow(), DecidedBy::localDestination};
  }

  if (services_.identities) {
    const DecidedBy step = identityStep(flow, why, tell);
    if (step == DecidedBy::blocked) return {NewFlowVerdict::drop(), step};
    // Our own processes are passed but watched: a socket of theirs may be handed to a blocked
    // application.
    if (step == DecidedBy::notBlocked || step == DecidedBy::ownProduct) {
      return {NewFlowVerdict::filterData(), step};
    }
    return {NewFlowVerdict::allow(), step};
  }
  Owner owner{scratch.path, scratch.bundlePath, scratch.bundleIdentifier};
  if (!findOwner(flow, owner, why)) return {NewFlowVerdict::allow(), DecidedBy::noOwner};
  // Earned, not declared: a bundle of anyone's may name itself ours. One that is not signed
  // by our team is watched like any other application.
  if (isOwnProduct(owner.bundleIdentifier) && signedByOwnTeam(flow)) {
    return {NewFlowVerdict::allow(), DecidedBy::ownProduct};
  }
  if (isSystemLocation(owner.bundlePath)) {
    return {NewFlowVerdict::allow(), DecidedBy::systemLocation};
  }
  if (blockedNow(flow, owner, why, tell)) return {NewFlowVerdict::drop(), DecidedBy::blocked};
  return {NewFlowVerdict::filterData(), DecidedBy::notBlocked};
}

Decision<DataVerdict> FilterDataProvider::dataVerdict(const FilterFlow& flow, Explanation* why) {
  if (services_.identities) {
    const DecidedBy step = identityStep(flow, why);
    if (step == DecidedBy::blocked) return {DataVerdict::drop(), step};
    return {DataVerdict::passAndPeek(), step};
  }
  Owner owner{scratch.path, scratch.bundlePath, scratch.bundleIdentifier};
  if (!findOwner(flow, owner, why)) return {DataVerdict::passAndPeek(), DecidedBy::noOwner};
  if (blockedNow(flow, owner, why)) return {DataVerdict::drop(), DecidedBy::blocked};
  // The exemptions hold here through isBlocked; name them for whoever asks why.
  DecidedBy step = DecidedBy::notBlocked;
  if (isOwnProduct(owner.bundleIdentifier) && signedByOwnTeam(flow)) {
    step = DecidedBy::ownProduct;
  } else if (isSystemLocation(owner.bundlePath)) {
    step = DecidedBy::systemLocation;
  }
  return {DataVerdict::passAndPeek(), step};
}

void FilterDataProvider::noteDrop(std::string_view bundleIdentifier) {
  const WallTime now = services_.clock->now();
  const bool due = lastDropLog_.with([&](DropLog& lastDropLog) {
    const auto entry = lastDropLog.find(bundleIdentifier);
    if (entry == lastDropLog.end()) {
      lastDropLog.emplace(std::string(bundleIdentifier), now);
      return true;
    }
    if (now - entry->second < kDropLogInterval) return false;
    entry->second = now;
    return true;
  });
  if (!due) return;
  filterLog().log(LogLevel::defaultLevel, [&] {
    return "Dropping flows of " + std::string(bundleIdentifier) + " (blocked)";
  });
}

std::string_view decidedByName(DecidedBy step) {
  switch (step) {
    case DecidedBy::notSocket:
      return "not-socket";
    case DecidedBy::localDestination:
      return "local-destination";
    case DecidedBy::noOwner:
      return "no-owner";
    case DecidedBy::ownProduct:
      return "own-product";
    case DecidedBy::systemLocation:
      return "system-location";
    case DecidedBy::systemService:
      return "system-service";
    case DecidedBy::blocked:
      return "blocked";
    case DecidedBy::notBlocked:
      return "not-blocked";
  }
  return "unknown";
}

void runExtensionProcess(ExtensionProcessHost& host) {
  host.startSystemExtensionMode();
  host.dispatchMain();
  std::abort();  // dispatchMain never returns; this keeps the promise if a host breaks it
}

}  // namespace tey
