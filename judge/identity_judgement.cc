/*
 * Judges a process by its application IDs against everyone's blocks and its user's own. The two
 * exemptions return first, before any ID is looked up; then the IDs are tried in order and the
 * first one with a running block decides. Only when none decides can the guard for user-writable
 * programs still turn the result into a block.
 */
#include "judge/identity_judgement.h"

namespace tey {

IdentityJudgement judgeIdentity(const ProcessIdentity& identity, const FilterBlockList& list,
                                WallTime now) {
  const ExpiryMap* own = identity.uid ? list.forUser(*identity.uid) : nullptr;
  return judgeIdentity(identity, *list.expiry(), own, now, list.guardsUserPrograms());
}

IdentityJudgement judgeIdentity(const ProcessIdentity& identity, const ExpiryMap& expiry,
                                const ExpiryMap* own, WallTime now, bool guardUserPrograms) {
  IdentityJudgement judgement;
  if (identity.ownExecutable) {
    judgement.step = DecidedBy::ownProduct;
    return judgement;
  }
  if (identity.systemService) {
    judgement.step = DecidedBy::systemService;
    return judgement;
  }
  // A user's blocks never reach root's processes, whatever the list says.
  if (identity.uid.value_or(0) == 0) own = nullptr;
  // Without own blocks no user is handed on, so a block found can't be put down to one.
  const std::optional<std::uint32_t> uid = own ? identity.uid : std::nullopt;
  bool ours = false;
  bool other = false;
  for (const auto& app : identity.ids) {
    const auto found = blockEndOf(app.id, expiry, own, uid);
    // Keeps the first end found even when it has passed: with end 2000 and now 2000 the step is
    // notBlocked, yet blockedUntil says 2000.
    if (found && !judgement.blockedUntil) judgement.blockedUntil = wallTimeFromSeconds(found->end);
    const std::string_view location =
        app.source == IdSource::bundle ? std::string_view(identity.bundlePath) : "";
    if (found && !isOwnProduct(app.id) && !isSystemLocation(location) &&
        found->end > secondsSince1970(now)) {
      judgement.step = DecidedBy::blocked;
      judgement.blockedBy = &app;
      judgement.blockedUntil = wallTimeFromSeconds(found->end);
      judgement.blockedFor = found->user;
      return judgement;
    }
    if (isOwnProduct(app.id)) {
      ours = true;
    } else if (app.source != IdSource::executable) {
      // An executable ID doesn't count as another application, since the product's own programs
      // carry one too.
      other = true;
    }
  }
  judgement.step = ours && !other ? DecidedBy::ownProduct : DecidedBy::notBlocked;
  if (guardUserPrograms && identity.userWritable && !identity.ids.empty()) {
    // What the user could have written could be a blocked program rebuilt or patched.
    std::optional<double> last;
    std::optional<std::uint32_t> whose;
    const auto consider = [&](const ExpiryMap& blocks, std::optional<std::uint32_t> user) {
      for (const auto& [id, end] : blocks) {
        // Strictly later than now, as for a listed ID; the product's own IDs never count as a
        // running block.
        if (isOwnProduct(id) || !(wallTimeFromSeconds(end) > now)) continue;
        if (!last || end > *last) {
          last = end;
          whose = user;
        }
      }
    };
    // Everyone's blocks go first, so on equal ends they win and blockedFor stays empty.
    consider(expiry, std::nullopt);
    if (own != nullptr) consider(*own, uid);
    if (last) {
      judgement.step = DecidedBy::blocked;
      // Relies on the executable's ID standing last in ids; the check above ensures there is one.
      judgement.blockedBy = &identity.ids.back();
      judgement.blockedUntil = wallTimeFromSeconds(*last);
      judgement.blockedFor = whose;
    }
  }
  return judgement;
}

}  // namespace tey
