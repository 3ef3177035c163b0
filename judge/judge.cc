/*
 * Turns a flow's owner, its destination and a moment into a verdict against the block list. Once
 * newFlow has let local destinations through, it and dataWindow both find a pid, then ask the
 * identity service where one is set, or else walk from process to bundle identifier with findOwner
 * and test that with blockedNow. They differ in their answers for unknown and exempt owners.
 * Judgements share the list, the drop log and the listener, each behind its own guard, and judge
 * on a list pointer copied out first, so replaceBlockList can swap it meanwhile.
 */
#include "judge/judge.h"

#include <utility>

#include "judge/filter_log.h"
#include "judge/identity_judgement.h"
#include "ownership/app_bundle_path.h"
#include "ownership/process_path.h"

namespace tey {

// Refers to the calling thread's scratch buffers, so its text holds only until the next
// bundle-chain judgement on that thread.
struct Judge::Owner {
  std::string& path;
  std::string& bundlePath;
  std::string& bundleIdentifier;
};

namespace {

// The per-thread text buffers of the ownership chain keep their capacity between judgements,
// so a judgement on a known application allocates nothing.
struct ChainScratch {
  std::string path;
  std::string bundlePath;
  std::string bundleIdentifier;
};
thread_local ChainScratch scratch;

Judgement judged(Verdict verdict, DecidedBy step) {
  Judgement judgement;
  judgement.verdict = verdict;
  judgement.decidedBy = step;
  return judgement;
}

WallTime momentOf(const Asking& asking, const TimeSource& clock) {
  return asking.at ? *asking.at : clock.now();
}

}  // namespace

// The resolver takes its files from services_, since the parameter has been moved from by then.
// The list starts as an empty object, not null, because judgements dereference it unchecked.
Judge::Judge(JudgeServices services)
    : services_(std::move(services)),
      owners_(std::make_shared<AppOwnerResolver>(services_.files)),
      blocked_(std::make_shared<const FilterBlockList>(FilterBlockList::empty())) {}

bool Judge::replaceBlockList(std::shared_ptr<const FilterBlockList> fresh) {
  // Compare outside the lock, then store only if the list compared against is still the one
  // stored; otherwise compare again with the newer one. Judgements wait for one pointer test
  // and one store, not for a walk through a long list. The list replaced is released here,
  // outside the lock, with seen.
  auto seen = blockList();
  bool unchanged = false;
  for (;;) {
    // fresh must not be null. The comparison is by content, so an equal list in another object
    // counts as unchanged, yet is stored all the same.
    unchanged = *seen == *fresh;
    const bool stored = blocked_.with([&](std::shared_ptr<const FilterBlockList>& current) {
      if (current != seen) {
        seen = current;
        return false;
      }
      current = fresh;
      return true;
    });
    if (stored) break;
  }
  if (unchanged) return false;
  filterLog().log(LogLevel::defaultLevel, [&] {
    return "Blocked set now has " + std::to_string(static_cast<long>(fresh->size())) + " app(s)";
  });
  // Reached only after a change, so handing in an equal list again does not repeat the error.
  if (!fresh->unusableUsers().empty()) {
    filterLog().log(LogLevel::error, [&] {
      std::string names;
      for (const auto& name : fresh->unusableUsers())
        names += (names.empty() ? "\"" : ", \"") + name + "\"";
      return "blockedForUsers: skipped " + names + ", which name no user's own blocks";
    });
  }
  return true;
}

std::shared_ptr<const FilterBlockList> Judge::blockList() const {
  return blocked_.with([](const auto& list) { return list; });
}

// A judgement that copied the old listener just before may still call it after this returns, so
// what it captures must outlive such calls.
void Judge::setDropListener(std::function<void(const DropNotice&)> listener) {
  dropListener_.with([&](auto& l) { l = std::move(listener); });
}

Judgement Judge::newFlow(const std::optional<FlowOwner>& owner, const Destination& destination,
                         const Asking& asking) {
  Explanation* const why = asking.why;
  if (why && destination.host) why->host = std::string(*destination.host);
  // Tested before the pid is sought, so local traffic costs no process lookup, even for a blocked
  // application.
  if (isLocalDestination(destination)) return judged(Verdict::allow, DecidedBy::localDestination);
  const auto pid = owner ? pidOf(*owner) : std::nullopt;
  // Recorded before the range check, so the explanation shows a pid of 0 or -1 that was turned
  // away.
  if (why) why->pid = pid;
  if (!pid || *pid < 1) return judged(Verdict::allow, DecidedBy::noOwner);

  Judgement judgement;
  if (services_.identities) {
    judgement.decidedBy = identityStep(*pid, asking, judgement);
    switch (judgement.decidedBy) {
      case DecidedBy::blocked:
        judgement.verdict = Verdict::drop;
        break;
      // Our own processes are passed but watched: a socket of theirs may be handed to a
      // blocked application.
      case DecidedBy::notBlocked:
      case DecidedBy::ownProduct:
        judgement.verdict = Verdict::watch;
        break;
      default:
        judgement.verdict = Verdict::allow;
    }
    return judgement;
  }
  // The buffers may still hold the previous judgement's text, so found means nothing unless
  // findOwner returns true.
  Owner found{scratch.path, scratch.bundlePath, scratch.bundleIdentifier};
  if (!findOwner(*owner, *pid, found, why)) return judged(Verdict::allow, DecidedBy::noOwner);
  // Earned, not declared: a bundle of anyone's may name itself ours. One that is not signed
  // by our team is watched like any other application.
  if (isOwnProduct(found.bundleIdentifier) && signedByOwnTeam(*owner)) {
    return judged(Verdict::allow, DecidedBy::ownProduct);
  }
  if (isSystemLocation(found.bundlePath)) return judged(Verdict::allow, DecidedBy::systemLocation);
  // On a block this also fills in the end and the user, which is why judgement is returned here
  // instead of a new one from judged.
  if (blockedNow(*owner, found, asking, judgement)) {
    judgement.verdict = Verdict::drop;
    judgement.decidedBy = DecidedBy::blocked;
    return judgement;
  }
  return judged(Verdict::watch, DecidedBy::notBlocked);
}

Judgement Judge::dataWindow(const std::optional<FlowOwner>& owner, const Asking& asking) {
  Explanation* const why = asking.why;
  const auto pid = owner ? pidOf(*owner) : std::nullopt;
  if (why) why->pid = pid;
  // newFlow allows an unknown owner, but this flow is already watched and stays so.
  if (!pid || *pid < 1) return judged(Verdict::watch, DecidedBy::noOwner);

  Judgement judgement;
  if (services_.identities) {
    judgement.decidedBy = identityStep(*pid, asking, judgement);
    // Every step but a block watches on, even a system service, which newFlow would allow.
    judgement.verdict = judgement.decidedBy == DecidedBy::blocked ? Verdict::drop : Verdict::watch;
    return judgement;
  }
  Owner found{scratch.path, scratch.bundlePath, scratch.bundleIdentifier};
  if (!findOwner(*owner, *pid, found, why)) return judged(Verdict::watch, DecidedBy::noOwner);
  if (blockedNow(*owner, found, asking, judgement)) {
    judgement.verdict = Verdict::drop;
    judgement.decidedBy = DecidedBy::blocked;
    return judgement;
  }
  // The exemptions hold here through isBlocked; name them for whoever asks why.
  judgement.verdict = Verdict::watch;
  judgement.decidedBy = DecidedBy::notBlocked;
  if (isOwnProduct(found.bundleIdentifier) && signedByOwnTeam(*owner)) {
    judgement.decidedBy = DecidedBy::ownProduct;
  } else if (isSystemLocation(found.bundlePath)) {
    judgement.decidedBy = DecidedBy::systemLocation;
  }
  return judgement;
}

bool Judge::signedByOwnTeam(const FlowOwner& owner) const {
  // Without a token the answer is false, so on the bundle chain an owner known by pid alone is not
  // exempted as our own product.
  return owner.auditToken && services_.processes->signedByOwnTeam(*owner.auditToken) != false;
}

std::optional<std::int32_t> Judge::pidOf(const FlowOwner& owner) const {
  if (owner.pid) return owner.pid;
  if (owner.auditToken) return services_.processes->auditTokenToPid(*owner.auditToken);
  return std::nullopt;
}

bool Judge::findOwner(const FlowOwner& flowOwner, std::int32_t pid, Owner& owner,
                      Explanation* why) {
  const ProcessLayer& processes = *services_.processes;
  const bool pathFound =
      flowOwner.auditToken
          ? processPathOfTokenInto(processes, *flowOwner.auditToken, pid, owner.path)
          : processPathInto(processes, pid, owner.path);
  if (!pathFound) return false;
  // The explanation is filled link by link, so a search that fails still shows how far it came.
  if (why) why->path = owner.path;
  if (!appBundlePathInto(owner.path, owner.bundlePath)) return false;
  if (why) why->bundlePath = owner.bundlePath;
  // Where the Info.plist names nothing (none at the outermost bundle, as in an iOS app's
  // Wrapper, or one the system keeps even from root), the identifier its code is signed with.
  if (!owners_->bundleIdentifierInto(owner.bundlePath, owner.bundleIdentifier) &&
      !(flowOwner.auditToken &&
        signers_.identifierInto(processes, *flowOwner.auditToken, owner.bundleIdentifier))) {
    // An owner known by pid alone ends here when its Info.plist names nothing, as its signature is
    // asked for by token only.
    return false;
  }
  if (why) why->bundleIdentifier = owner.bundleIdentifier;
  return true;
}

DecidedBy Judge::identityStep(std::int32_t pid, const Asking& asking, Judgement& judgement) {
  Explanation* const why = asking.why;
  const auto identity = services_.identities->identify(pid);
  if (!identity) return DecidedBy::noOwner;
  if (why) {
    why->path = identity->executable;
    why->ids = identity->ids;
    for (const auto& app : identity->ids) {
      // Bundle fields are filled only from an ID that came from a bundle; with several, the last
      // one stands.
      if (app.source != IdSource::bundle) continue;
      why->bundlePath = identity->bundlePath;
      why->bundleIdentifier = app.id;
    }
  }
  const auto list = blockList();
  // Say a desktop ID is blocked for everyone until 600 s and the executable for user 1000 until
  // 900 s. At 0 s the drop carries 600 and no user; at 700 s it carries 900 and user 1000.
  const auto found = judgeIdentity(*identity, *list, momentOf(asking, *services_.clock));
  if (why) {
    why->blockedUntil = found.blockedUntil;
    why->blockedFor = found.blockedFor;
  }
  if (found.blockedBy) {
    judgement.blockedUntil = found.blockedUntil;
    judgement.blockedFor = found.blockedFor;
    if (!asking.quiet) {
      noteDrop(found.blockedBy->id);
      // Copied out so that the listener runs with no lock held. Unlike the log line, it is told of
      // each drop that is not quiet, with no interval.
      const auto listener = dropListener_.with([](const auto& l) { return l; });
      if (listener) listener({found.blockedBy->id, pid, found.blockedUntil, found.blockedFor});
    }
  }
  return found.step;
}

bool Judge::blockedNow(const FlowOwner& flowOwner, const Owner& owner, const Asking& asking,
                       Judgement& judgement) {
  const auto list = blockList();
  const WallTime now = momentOf(asking, *services_.clock);
  const ExpiryMap& expiry = *list->expiry();
  // The owner's user is asked for only while some user has a block of their own.
  const ExpiryMap* own = nullptr;
  std::optional<std::uint32_t> user;
  if (list->hasUserBlocks()) {
    user = flowOwner.euid;
    // A user named by the caller stands before the token's.
    if (!user && flowOwner.auditToken) {
      user = services_.processes->auditTokenToEuid(*flowOwner.auditToken);
    }
    // Root's processes are never under a user's block.
    if (user && *user != 0) own = list->forUser(*user);
  }
  const std::string_view id = owner.bundleIdentifier;
  std::optional<BlockEnd> end;
  if (asking.why) {
    // Looked up without the moment, so the explanation may carry an end even where the verdict is
    // no drop.
    end = blockEndOf(id, expiry, own, user);
    if (end) {
      asking.why->blockedUntil = wallTimeFromSeconds(end->end);
      asking.why->blockedFor = end->user;
    }
  }
  // Either map is enough. With everyone's block ending at 3600 s and the user's own at 7200 s, a
  // flow at 5000 s is still dropped by the second test. A block no longer holds at the very moment
  // it ends.
  if (!isBlocked(id, owner.bundlePath, expiry, now) &&
      (own == nullptr || !isBlocked(id, owner.bundlePath, *own, now))) {
    return false;
  }
  // Put off until the block is certain, so flows that are only watched skip this lookup. Of
  // everyone's end and the user's own, the later is given: 7200 in the example above.
  if (!asking.why) end = blockEndOf(id, expiry, own, user);
  if (end) {
    judgement.blockedUntil = wallTimeFromSeconds(end->end);
    judgement.blockedFor = end->user;
  }
  if (!asking.quiet) noteDrop(owner.bundleIdentifier);
  return true;
}

void Judge::noteDrop(std::string_view bundleIdentifier) {
  // The clock's time even when asking.at is set, so judging at a given moment does not disturb the
  // log interval.
  const WallTime now = services_.clock->now();
  const bool due = lastDropLog_.with([&](DropLog& lastDropLog) {
    const auto entry = lastDropLog.find(bundleIdentifier);
    if (entry == lastDropLog.end()) {
      lastDropLog.emplace(std::string(bundleIdentifier), now);
      return true;
    }
    // A silent drop leaves the stored time alone, so steady drops still log: one at 0 s logs, one
    // at 29 s does not, one at 30 s does.
    if (now - entry->second < kDropLogInterval) return false;
    entry->second = now;
    return true;
  });
  // The message is written after the guard is released, so other threads' drops do not wait for
  // logging.
  if (!due) return;
  filterLog().log(LogLevel::defaultLevel, [&] {
    return "Dropping flows of " + std::string(bundleIdentifier) + " (blocked)";
  });
}

std::string_view decidedByName(DecidedBy step) {
  // With no default case, compilers that check switches can warn when a new step lacks a name; a
  // value outside the enumerators falls through to unknown.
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

}  // namespace tey
