/*
 * Judges a process in order: its two exemptions first, then its IDs against the block list, where
 * the first blocked one settles it. Only an identity that gets through that loop reaches the check
 * on user-writable programs, which can still overturn the result, even ownProduct.
 */
#include "provider/identity_judgement.h"

namespace tey {

IdentityJudgement judgeIdentity(const ProcessIdentity& identity, const ExpiryMap& expiry,
                                WallTime now, bool guardUserPrograms) {
  IdentityJudgement judgement;
  if (identity.ownExecutable) {
    judgement.step = DecidedBy::ownProduct;
    return judgement;
  }
  if (identity.systemService) {
    judgement.step = DecidedBy::systemService;
    return judgement;
  }
  bool own = false;
  bool other = false;
  for (const auto& app : identity.ids) {
    const auto found = expiry.find(app.id);
    if (found != expiry.end() && !judgement.blockedUntil) {
      judgement.blockedUntil = wallTimeFromSeconds(found->second);
    }
    const std::string_view location =
        app.source == IdSource::bundle ? std::string_view(identity.bundlePath) : "";
    if (isBlocked(std::string_view(app.id), location, expiry, now)) {
      judgement.step = DecidedBy::blocked;
      judgement.blockedBy = &app;
      judgement.blockedUntil = wallTimeFromSeconds(found->second);
      return judgement;
    }
    if (isOwnProduct(app.id)) {
      own = true;
    } else if (app.source != IdSource::executable) {
      other = true;
    }
  }
  // An executable ID never counts as other: own bundle ID plus executable ID gives ownProduct, own
  // plus a foreign bundle ID gives notBlocked.
  judgement.step = own && !other ? DecidedBy::ownProduct : DecidedBy::notBlocked;
  if (guardUserPrograms && identity.userWritable && !identity.ids.empty()) {
    // What the user could have written could be a blocked program rebuilt or patched.
    std::optional<double> last;
    for (const auto& [id, end] : expiry) {
      // A block ending exactly now counts as over; with ends at now + 10 and now + 60, last
      // becomes now + 60.
      if (isOwnProduct(id) || !(wallTimeFromSeconds(end) > now)) continue;
      if (!last || end > *last) last = end;
    }
    if (last) {
      judgement.step = DecidedBy::blocked;
      judgement.blockedBy = &identity.ids.back();
      judgement.blockedUntil = wallTimeFromSeconds(*last);
    }
  }
  return judgement;
}

}  // namespace tey
