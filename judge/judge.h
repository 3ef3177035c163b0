// The decision: from a flow's owner, its destination and a moment to a verdict, on the block
// list in force. Both platforms' filters stand on it: the Network Extension's adapter
// (FilterDataProvider, for the Mac and trace replay) turns flows into owners and destinations
// and verdicts into the extension's, and the Linux live filter calls it directly.
//
// How a filter without audit tokens calls it (Linux's live filter), for a new flow:
//
//   FlowOwner owner{.pid = holder, .euid = socketUid, .startTime = start, .execCount = execs};
//   const Judgement j = judge.newFlow(owner, Destination::ipv4(remoteBytes, remotePort));
//   // j.verdict: allow, drop or watch; on a drop j.blockedUntil is when the block ends, so a
//   // verdict kept in the kernel can end with it.
//
// a window of a watched flow: judge.dataWindow(owner); a process decided before it connects
// (at its exec): judge.newFlow(owner, Destination{}, {.why = &why, .quiet = true}), which
// gives what a flow of it to a destination that is not local would get, with nothing logged
// or told; a flow that is no socket's is the caller's to allow (DecidedBy::notSocket) without
// asking. A flow no process holds: pass std::nullopt as the owner. A destination by its bytes
// alone leaves the explanation's host empty: the caller writes the address it has, as it likes. A
// list read elsewhere (the control server's, just written) goes in whole with replaceBlockList. A
// host that keeps the provider for its lifecycle takes provider->judge(), so that both follow one
// list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "blocklist/filter_block_list.h"
#include "common/guarded.h"
#include "common/text_hash.h"
#include "common/time_source.h"
#include "judge/flow.h"
#include "judge/judgement.h"
#include "ownership/app_owner_resolver.h"
#include "ownership/process_identity.h"
#include "ownership/process_layer.h"
#include "ownership/signing_identifiers.h"

namespace tey {

// What the judge needs of its platform.
struct JudgeServices {
  // Paths, signatures and users of processes; the bundle chain's.
  std::shared_ptr<const ProcessLayer> processes;
  // The bundles' Info.plist files.
  std::shared_ptr<const InfoPlistReader> files;
  std::shared_ptr<const TimeSource> clock;
  // Where set, owners are known by every application ID of their process (Linux), and the
  // chain through bundles is not used.
  std::shared_ptr<const ProcessIdentifier> identities;
};

// A drop of an identified process's flow, for those who show it to a person.
struct DropNotice {
  std::string id;
  std::int32_t pid = 0;
  std::optional<WallTime> until;
  std::optional<std::uint32_t> user;  // a block of this user's own; none for everyone's
};

// How a judgement is asked for.
struct Asking {
  // Filled with what the chain found, when given.
  Explanation* why = nullptr;
  // A drop is neither logged nor told to the drop listener.
  bool quiet = false;
  // The moment to judge at; none: the judge's clock, read once, after the list is taken.
  std::optional<WallTime> at = std::nullopt;
};

// Thread safety: judgements and replaceBlockList may run on any threads at once. A judgement
// takes the resolver's lock, the list's lock and the drop log's lock one after another, never
// two at once, and judges on a snapshot of the list outside every lock: the list from before a
// concurrent replacement or the one from after, never a mix.
class Judge {
 public:
  static constexpr WallDuration kDropLogInterval{30.0};

  // The block list starts empty.
  explicit Judge(JudgeServices services);
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;

  // A new flow: allowed to a local destination (no owner is looked for) and where the owner
  // cannot be identified or is exempt; dropped while the owner's application is blocked (the
  // drop logged at most once in kDropLogInterval per application, and told); else watched.
  Judgement newFlow(const std::optional<FlowOwner>& owner, const Destination& destination,
                    const Asking& asking = {});
  // A window of a watched flow: dropped while the owner's application is blocked, else
  // watched on. The destination is not asked.
  Judgement dataWindow(const std::optional<FlowOwner>& owner, const Asking& asking = {});

  // Swaps in list, whole; answers whether it differs from the one it replaced. A change is
  // logged ("Blocked set now has %ld app(s)").
  bool replaceBlockList(std::shared_ptr<const FilterBlockList> list);
  // The list in force: an immutable snapshot.
  std::shared_ptr<const FilterBlockList> blockList() const;

  // Called on the judging thread for every drop told: it must not block.
  void setDropListener(std::function<void(const DropNotice&)> listener);

  // Whether the process's program was identified before, so that judging it now is cheap;
  // always where owners are not identified per process.
  bool knowsProgramOf(std::int32_t pid) const {
    return !services_.identities || services_.identities->knowsProgramOf(pid);
  }
  // Changes whenever a process that did not change may be found another application (an
  // application installed or removed): verdicts kept per process then no longer hold.
  std::uint64_t identitiesGeneration() const {
    return services_.identities ? services_.identities->generation() : 0;
  }

 private:
  using DropLog = std::unordered_map<std::string, WallTime, TextHash, std::equal_to<>>;
  struct Owner;

  // The owner's pid, from its token where it has none of its own.
  std::optional<std::int32_t> pidOf(const FlowOwner& owner) const;
  // Token or pid -> path -> bundle path -> identifier (the Info.plist's, else the code
  // signature's); false when any link is absent.
  bool findOwner(const FlowOwner& flowOwner, std::int32_t pid, Owner& owner, Explanation* why);
  // Whether the owner may be the product's own: signed by its team where the platform checks
  // signatures, and wherever it cannot (a replay), as its identifier says.
  bool signedByOwnTeam(const FlowOwner& owner) const;
  // The owner's IDs against the list: blocked when any ID is (so that relabelling one signal
  // escapes nothing), exempt for the filter itself and for system services.
  DecidedBy identityStep(std::int32_t pid, const Asking& asking, Judgement& judgement);
  // Snapshot, clock, isBlocked; notes a drop unless quiet.
  bool blockedNow(const FlowOwner& flowOwner, const Owner& owner, const Asking& asking,
                  Judgement& judgement);
  void noteDrop(std::string_view bundleIdentifier);

  const JudgeServices services_;
  // Released in this order at destruction.
  std::shared_ptr<AppOwnerResolver> owners_;
  SigningIdentifiers signers_;
  Guarded<std::shared_ptr<const FilterBlockList>> blocked_;
  Guarded<DropLog> lastDropLog_;
  Guarded<std::function<void(const DropNotice&)>> dropListener_;
};

}  // namespace tey
