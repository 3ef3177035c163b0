/*
 * Decides whether a typed command needs an administrator's consent before it runs, and asks for
 * it. checkRights rebuilds the command as a control request, reads the block list and lets
 * rightNeeded name the right, if one is needed. A status from checkRights ends the command there;
 * nothing lets the verb run.
 */
#include "companion/mac_rights.h"

#include <array>
#include <sstream>

#include "companion/ctl_options.h"

namespace tey {

namespace {

constexpr std::array kRights = {
    RightDefinition{kBlockOthersRight, "authenticate-admin",
                    "Tey Filter wants to block applications for another user or for everyone."},
    RightDefinition{kUnblockRight, "authenticate-admin",
                    "Tey Filter wants to end a block before its time."},
};

}  // namespace

std::span<const RightDefinition> companionRights() { return kRights; }

// Null for a name not in the table. checkRights relies on finding both names rightNeeded can
// return, so a right added there needs its entry in kRights.
const RightDefinition* companionRight(std::string_view name) {
  for (const auto& right : kRights) {
    if (right.name == name) return &right;
  }
  return nullptr;
}

std::optional<std::string_view> rightNeeded(const ControlRequest& request, std::uint32_t caller,
                                            const FilterBlockList& blocks, WallTime now) {
  // Root needs no right, nor does a request for which actionNeeded gives nothing or kBlockAction.
  if (caller == 0) return std::nullopt;
  const auto action = actionNeeded(request, caller, blocks, now);
  if (!action || *action == kBlockAction) return std::nullopt;
  return *action == kUnblockAction ? kUnblockRight : kBlockOthersRight;
}

std::string rightAskedText(std::string_view right) {
  const std::string why =
      right == kUnblockRight
          ? "ending a block early is an administrator's call"
          : "a block for another user or for everyone is an administrator's call";
  return "tey-filter-ctl: " + why +
         ": macOS asks for an administrator's name and password (the "
         "right " +
         std::string(right) + ")\n";
}

std::optional<int> checkRights(const CtlOptions& options, std::uint32_t caller,
                               const BlockListStore& store, RightsAuthority& authority,
                               WallTime now, CtlStreams io) {
  if (options.verb == nullptr || options.verb->allowance == Allowance::anyone) return std::nullopt;
  ControlRequest request{options.verb->verb, options.operands, std::nullopt, options.json,
                         options.locked};
  if (request.verb == Verb::block) {
    request.user = options.user;
    request.everyone = options.everyone;
    // What blockEndOf writes here is dropped; without an end, until stays empty and the check goes
    // on.
    std::ostringstream ignored;
    if (const auto end = blockEndOf(options, now, {ignored, ignored})) request.until = *end;
  }
  auto vendor = store.read();
  // A list that cannot be read: the verb says why.
  if (!vendor) return std::nullopt;
  const auto& current = vendor.value();
  // Refused to everyone alike by the verb: asking for a password first would promise otherwise.
  if (endsOnlyLockedBlocks(request, current, now, store.managed())) return std::nullopt;
  const auto blocks = FilterBlockList::fromVendorConfiguration(current);
  const auto right = rightNeeded(request, caller, blocks, now);
  // With no right needed, a relax verb from a caller other than root is answered here, and its
  // status keeps the verb from running; other verbs go ahead.
  if (!right) {
    if (options.verb->allowance != Allowance::relax || caller == 0) return std::nullopt;
    const auto answer = answerUnblockOfNothing(request, blocks, now);
    io.out << answer.out;
    io.err << answer.err;
    return answer.status;
  }
  // Written before the authority is asked, so the reason comes ahead of the request, and to err,
  // so out stays free for answers.
  io.err << rightAskedText(*right);
  if (auto why = authority.refusal(*companionRight(*right))) {
    return fail(io, *why + refusalAdvice(request, caller));
  }
  return std::nullopt;
}

}  // namespace tey
