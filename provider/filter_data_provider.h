// The content filter as the Network Extension drives it: follows the block list of the filter
// configuration and answers every flow and window of data, in the extension's shapes, through
// the judge beneath it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "blocklist/filter_block_list.h"
#include "common/guarded.h"
#include "common/time_source.h"
#include "judge/judge.h"
#include "ownership/process_identity.h"
#include "ownership/process_layer.h"
#include "provider/filter_host.h"
#include "provider/verdict.h"

namespace tey {

// What the provider needs of its surroundings, wired in by the host.
struct ProviderServices {
  std::shared_ptr<FilterHost> host;
  std::shared_ptr<const ProcessLayer> processes;
  std::shared_ptr<const InfoPlistReader> files;
  std::shared_ptr<const TimeSource> clock;
  // Where set, owners are known by every application ID of their process (Linux), and the
  // chain through bundles is not used.
  std::shared_ptr<const ProcessIdentifier> identities;
};

enum class StopReason { none, userInitiated, providerFailed, other };

// Thread safety: the flow entry points and reloadBlockList may run on any threads at once.
// Start and stop come from the host, one at a time. A decision takes the resolver's lock, the
// `blocked` lock and the `lastDropLog` lock one after another, never two at once (the judge's).
class FilterDataProvider : public std::enable_shared_from_this<FilterDataProvider> {
 public:
  static constexpr WallDuration kDropLogInterval = Judge::kDropLogInterval;

  // Reads nothing and registers nothing; the block list starts empty.
  static std::shared_ptr<FilterDataProvider> create(ProviderServices services);
  ~FilterDataProvider();
  FilterDataProvider(const FilterDataProvider&) = delete;
  FilterDataProvider& operator=(const FilterDataProvider&) = delete;

  // Reads the block list, follows configuration changes and installs the rule. The completion
  // runs once, from the settings call's completion, always without an error.
  void startFilterWithCompletionHandler(std::function<void(std::optional<HostError>)> completion);
  void stopFilterWithReason(StopReason reason, std::function<void()> completion);

  Decision<NewFlowVerdict> handleNewFlow(const FilterFlow& flow, Explanation* why = nullptr);
  // The verdict a new flow of process pid to a destination other than a local one would get
  // now, with nothing logged or told: the process is decided before it connects.
  Decision<NewFlowVerdict> verdictForProcess(std::int32_t pid, Explanation* why = nullptr);
  // Whether the process's program was identified before, so that deciding it now is cheap;
  // always where owners are not identified per process.
  bool knowsProgramOf(std::int32_t pid) const { return judge_->knowsProgramOf(pid); }
  // Direction, offset and bytes change nothing; the bytes are not read.
  Decision<DataVerdict> handleInboundDataFromFlow(const FilterFlow& flow, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes,
                                                  Explanation* why = nullptr);
  Decision<DataVerdict> handleOutboundDataFromFlow(const FilterFlow& flow, std::uint64_t offset,
                                                   std::span<const std::uint8_t> bytes,
                                                   Explanation* why = nullptr);

  void reloadBlockList();

  // The current list, for diagnostics.
  FilterBlockList blockList() const;
  // Changes whenever a process that did not change may be found another application (an
  // application installed or removed): verdicts kept per process then no longer hold.
  std::uint64_t identitiesGeneration() const { return judge_->identitiesGeneration(); }

  // A drop of an identified process's connection, for those who show it to a person.
  using DropNotice = tey::DropNotice;
  // Called on the deciding thread for every such drop: it must not block.
  void setDropListener(std::function<void(const DropNotice&)> listener);

  // The judge beneath: it holds the block list in force, and a filter that has no flows of the
  // extension's shape asks it directly.
  const std::shared_ptr<Judge>& judge() const { return judge_; }

 private:
  explicit FilterDataProvider(ProviderServices services);

  Decision<NewFlowVerdict> newFlowVerdict(const FilterFlow& flow, const Asking& asking);
  Decision<DataVerdict> dataVerdict(const FilterFlow& flow, const Asking& asking);
  // The owner the flow's token names, into owner: none without a token of the platform's shape.
  static void ownerOf(const FilterFlow& flow, std::optional<FlowOwner>& owner);

  const ProviderServices services_;

  // Released in this order at destruction.
  std::shared_ptr<Judge> judge_;
  std::unique_ptr<Observation> configObserver_;
  std::optional<NotificationToken> notificationObserver_;
  // The configuration the judge's list was last read from: its observation and its notification
  // both reload, and a long list is read and compared once.
  Guarded<std::shared_ptr<const FilterConfiguration>> loadedFrom_;
};

}  // namespace tey
