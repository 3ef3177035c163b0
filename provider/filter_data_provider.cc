/*
 * Translates the host's flows into questions for the judge and its judgements into the host's
 * verdicts, and keeps the judge's block list in step with the host's configuration. Start loads
 * the list, registers one reload handler in two places and then applies the settings; stop ends
 * both registrations. Each flow question takes the owner from the flow's audit token, and the
 * judge decides.
 */
#include "provider/filter_data_provider.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "judge/filter_log.h"
#include "ownership/process_path.h"

namespace tey {

namespace {

// The one rule has an empty NetworkRule, which matches every address, so traffic is sent to the
// filter; the default action allows what no rule matches.
FilterSettings allTrafficSettings() {
  FilterRule everything;
  everything.networkRule = NetworkRule{};
  everything.action = FilterAction::filterData;
  return FilterSettings{{everything}, FilterAction::allow};
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. Shared ownership is required: start
// calls weak_from_this.
std::shared_ptr<FilterDataProvider> FilterDataProvider::create(ProviderServices services) {
  return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(services)));
}

// The judge is built from services_, as the parameter has been moved from by then; this relies on
// services_ being declared before judge_.
FilterDataProvider::FilterDataProvider(ProviderServices services)
    : services_(std::move(services)),
      judge_(std::make_shared<Judge>(JudgeServices{services_.processes, services_.files,
                                                   services_.clock, services_.identities})) {}

FilterDataProvider::~FilterDataProvider() {
  configObserver_.reset();        // ends the observation
  notificationObserver_.reset();  // the registration stays until stop; its handler finds us gone
}

void FilterDataProvider::startFilterWithCompletionHandler(
    std::function<void(std::optional<HostError>)> completion) {
  // Observing makes no initial call, so the list in force at start has to be read here.
  reloadBlockList();

  // The host keeps these handlers and the provider keeps the host; a strong pointer here would
  // form a cycle that keeps both alive.
  const std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  const auto reload = [weak] {
    if (const auto self = weak.lock()) self->reloadBlockList();
  };
  configObserver_ = services_.host->observeFilterConfiguration(reload);
  notificationObserver_ = services_.host->addConfigurationChangeObserver(reload);

  // A failure to apply the settings is only logged: the caller's completion still gets no error.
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
  judge_->setDropListener(std::move(listener));
}

void FilterDataProvider::stopFilterWithReason(StopReason, std::function<void()> completion) {
  configObserver_.reset();
  // The token is cleared after removal, so a second stop does not remove it again.
  if (notificationObserver_) {
    services_.host->removeObserver(*notificationObserver_);
    notificationObserver_.reset();
  }
  completion();
}

void FilterDataProvider::reloadBlockList() {
  const auto configuration = services_.host->filterConfiguration();
  // Compares pointers, not contents. One changeConfiguration calls this twice with the same
  // object, and the second call ends here. loadedFrom_ keeps its configuration alive, so a new one
  // cannot reuse the address. It is updated only after the judge has the new list, so a match
  // means that configuration's list was handed over. A null configuration is read again each time.
  if (configuration &&
      loadedFrom_.with([&](const auto& loaded) { return loaded == configuration; })) {
    return;
  }
  // A host that read the list already hands it over with the configuration.
  judge_->replaceBlockList(std::make_shared<const FilterBlockList>(
      configuration && configuration->blockList
          ? *configuration->blockList
          : FilterBlockList::fromVendorConfiguration(
                configuration ? configuration->vendorConfiguration : std::nullopt)));
  // The configuration it replaces goes here, outside the lock.
  auto replaced =
      loadedFrom_.with([&](auto& loaded) { return std::exchange(loaded, configuration); });
}

FilterBlockList FilterDataProvider::blockList() const { return *judge_->blockList(); }

Decision<NewFlowVerdict> FilterDataProvider::handleNewFlow(const FilterFlow& flow,
                                                           Explanation* why) {
  return newFlowVerdict(flow, {.why = why});
}

Decision<NewFlowVerdict> FilterDataProvider::verdictForProcess(std::int32_t pid, Explanation* why) {
  FilterFlow flow;
  // The made-up flow has to be a socket flow to a non-local address, or it would be allowed before
  // the process is looked at.
  flow.isSocketFlow = true;
  flow.endpoints.osAtLeast15 = true;
  flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{"192.0.2.1", 443};  // TEST-NET-1
  flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
  return newFlowVerdict(flow, {.why = why, .quiet = true});
}

Decision<DataVerdict> FilterDataProvider::handleInboundDataFromFlow(const FilterFlow& flow,
                                                                    std::uint64_t,
                                                                    std::span<const std::uint8_t>,
                                                                    Explanation* why) {
  return dataVerdict(flow, {.why = why});
}

Decision<DataVerdict> FilterDataProvider::handleOutboundDataFromFlow(const FilterFlow& flow,
                                                                     std::uint64_t,
                                                                     std::span<const std::uint8_t>,
                                                                     Explanation* why) {
  return dataVerdict(flow, {.why = why});
}

void FilterDataProvider::ownerOf(const FilterFlow& flow, std::optional<FlowOwner>& owner) {
  // Built in place: a whole owner copied at every decision costs more than the rest of the
  // adapter.
  const auto& bytes = flow.sourceAppAuditToken;
  // The size check guards the copy below: a token one byte short leaves owner empty, and the flow
  // is judged as having none.
  if (!bytes || bytes->size() != sizeof(AuditToken::val)) return;
  std::memcpy(owner.emplace().auditToken.emplace().val.data(), bytes->data(),
              sizeof(AuditToken::val));
}

Decision<NewFlowVerdict> FilterDataProvider::newFlowVerdict(const FilterFlow& flow,
                                                            const Asking& asking) {
  // Answered before the destination or token is read, so why stays untouched.
  if (!flow.isSocketFlow) return {NewFlowVerdict::allow(), DecidedBy::notSocket};
  Destination destination;
  destination.host = remoteHost(flow.endpoints);
  std::optional<FlowOwner> owner;
  ownerOf(flow, owner);
  const Judgement judgement = judge_->newFlow(owner, destination, asking);
  switch (judgement.verdict) {
    case Verdict::drop:
      return {NewFlowVerdict::drop(), judgement.decidedBy};
    case Verdict::watch:
      return {NewFlowVerdict::filterData(), judgement.decidedBy};
    case Verdict::allow:
      break;
  }
  return {NewFlowVerdict::allow(), judgement.decidedBy};
}

// Neither isSocketFlow nor the destination is tested here: a loopback flow of a blocked
// application is dropped if its data is asked about, though newFlowVerdict would allow it.
Decision<DataVerdict> FilterDataProvider::dataVerdict(const FilterFlow& flow,
                                                      const Asking& asking) {
  std::optional<FlowOwner> owner;
  ownerOf(flow, owner);
  const Judgement judgement = judge_->dataWindow(owner, asking);
  // Allow and watch both become passAndPeek, so the flow's next window is asked about too and a
  // block that begins later can still cut it.
  return {judgement.verdict == Verdict::drop ? DataVerdict::drop() : DataVerdict::passAndPeek(),
          judgement.decidedBy};
}

void runExtensionProcess(ExtensionProcessHost& host) {
  host.startSystemExtensionMode();
  host.dispatchMain();
  std::abort();  // dispatchMain never returns; this keeps the promise if a host breaks it
}

}  // namespace tey
