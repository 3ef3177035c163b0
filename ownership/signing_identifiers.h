// Audit token -> the identifier its process's code is signed with: the answer for an application
// whose Info.plist gives none (an iOS app's Wrapper bundle, a folder the system keeps even from
// root), remembered by token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/guarded.h"
#include "ownership/process_layer.h"

namespace tey {

// Thread-safe. A token names one process for its whole life, so an answer never goes stale; it
// is kept so that each window of a watched flow costs a lookup, not a read of a signature. The
// lock is held for one lookup or one clear-and-store, never while the signature is read.
class SigningIdentifiers {
 public:
  // Past this many entries the map is emptied before the next answer is stored.
  static constexpr std::size_t kMaxEntriesBeforeClear = 512;

  // The identifier, when the code is signed with a usable one (isValidAppId); false otherwise.
  bool identifierInto(const ProcessLayer& processes, const AuditToken& token, std::string& out);
  std::size_t size() const;

 private:
  struct TokenHash {
    std::size_t operator()(const AuditToken& token) const noexcept;
  };
  using Map = std::unordered_map<AuditToken, std::optional<std::string>, TokenHash>;
  Guarded<Map> identifiers_;
};

}  // namespace tey
