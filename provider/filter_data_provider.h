// The content filter: follows the block list and decides every flow and window of data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blocklist/filter_block_list.h"
#include "common/guarded.h"
#include "common/text_hash.h"
#include "common/time_source.h"
#include "ownership/app_owner_resolver.h"
#include "ownership/process_identity.h"
#include "ownership/process_layer.h"
#include "ownership/signing_identifiers.h"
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
// `blocked` lock and the `lastDropLog` lock one after another, never two at once.
class FilterDataProvider : public std::enable_shared_from_this<FilterDataProvider> {
 public:
  static constexpr WallDuration kDropLogInterval{30.0};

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
  bool knowsProgramOf(std::int32_t pid) const {
    return !services_.identities || services_.identities->knowsProgramOf(pid);
  }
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
  std::uint64_t identitiesGeneration() const {
    return services_.identities ? services_.identities->generation() : 0;
  }

  // A drop of an identified process's connection, for those who show it to a person.
  struct DropNotice {
    std::string id;
    std::int32_t pid = 0;
    std::optional<WallTime> until;
    std::optional<std::uint32_t> user;  // a block of this user's own; none for everyone's
  };
  // Called on the deciding thread for every such drop: it must not block.
  void setDropListener(std::function<void(const DropNotice&)> listener);

 private:
  using DropLog = std::unordered_map<std::string, WallTime, TextHash, std::equal_to<>>;

  explicit FilterDataProvider(ProviderServices services);

  // tell: a drop is logged and told to the listener.
  Decision<NewFlowVerdict> newFlowVerdict(const FilterFlow& flow, Explanation* why,
                                          bool tell = true);
  Decision<DataVerdict> dataVerdict(const FilterFlow& flow, Explanation* why);
  // The pid of the flow's token, when it names a process.
  std::optional<std::int32_t> ownerPid(const FilterFlow& flow, Explanation* why) const;
  // Token -> pid -> path -> bundle path -> identifier (the Info.plist's, else the code
  // signature's); false when any link is absent.
  struct Owner;
  bool findOwner(const FilterFlow& flow, Owner& owner, Explanation* why);
  // Whether the flow's process may be the product's own: signed by its team where the
  // platform checks signatures, and wherever it cannot (a replay), as its identifier says.
  bool signedByOwnTeam(const FilterFlow& flow) const;
  // The owner's IDs against the list: blocked when any ID is (so that relabelling one signal
  // escapes nothing), exempt for the filter itself and for system services.
  DecidedBy identityStep(const FilterFlow& flow, Explanation* why, bool tell = true);
  // Snapshot, clock, isBlocked; notes the drop when told to.
  bool blockedNow(const FilterFlow& flow, const Owner& owner, Explanation* why, bool tell = true);
  void noteDrop(std::string_view bundleIdentifier);

  const ProviderServices services_;

  // Released in this order at destruction.
  std::shared_ptr<AppOwnerResolver> owners_;
  SigningIdentifiers signers_;
  Guarded<FilterBlockList> blocked_;
  Guarded<DropLog> lastDropLog_;
  Guarded<std::function<void(const DropNotice&)>> dropListener_;
  std::unique_ptr<Observation> configObserver_;
  std::optional<NotificationToken> notificationObserver_;
};

}  // namespace tey
