/*
 * Finds the signing identifier of a token's process, asking the process layer only when the map
 * has no entry. The lookup tells a stored identifier, a stored absence and a missing entry apart,
 * so a failure is not asked for again while it stays in the map.
 */
#include "ownership/signing_identifiers.h"

#include "ownership/process_identity.h"

namespace tey {

std::size_t SigningIdentifiers::TokenHash::operator()(const AuditToken& token) const noexcept {
  // FNV-1a over the eight words: the pid and its version tell most tokens apart.
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint32_t word : token.val) {
    hash ^= word;
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}

bool SigningIdentifiers::identifierInto(const ProcessLayer& processes, const AuditToken& token,
                                        std::string& out) {
  enum class Hit { miss, absent, present };
  const Hit hit = identifiers_.with([&](const Map& map) {
    const auto entry = map.find(token);
    if (entry == map.end()) return Hit::miss;
    if (!entry->second) return Hit::absent;
    out.assign(*entry->second);
    return Hit::present;
  });
  if (hit != Hit::miss) return hit == Hit::present;

  auto identifier = processes.signingIdentifier(token);
  if (identifier && !isValidAppId(*identifier)) identifier.reset();
  const bool present = identifier.has_value();
  // Copied out before the identifier is moved into the map. On an absent answer, out keeps its old
  // text.
  if (present) out.assign(*identifier);
  identifiers_.with([&](Map& map) {
    if (map.size() > kMaxEntriesBeforeClear) map.clear();
    // Two threads may miss on the same token and both ask; the later one simply overwrites the
    // entry.
    map.insert_or_assign(token, std::move(identifier));
  });
  return present;
}

std::size_t SigningIdentifiers::size() const {
  return identifiers_.with([](const Map& map) { return map.size(); });
}

}  // namespace tey
