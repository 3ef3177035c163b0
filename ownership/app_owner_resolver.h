// Bundle path -> bundle identifier from the bundle's Info.plist, remembered, failures included.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/guarded.h"
#include "common/text_hash.h"
#include "ownership/process_layer.h"

namespace tey {

// Thread-safe. The lock is held for one lookup or one clear-and-store, never during a file
// read; two threads missing on one path both read it, and the later store wins.
class AppOwnerResolver {
 public:
  // Past this many entries the map is emptied before the next answer is stored.
  static constexpr std::size_t kMaxEntriesBeforeClear = 512;
  // Beneath that rule, what each Info.plist said, by its stamp: an answer the map forgot costs
  // a stat instead of a read and a parse while the file is unchanged. Emptied past this size.
  static constexpr std::size_t kMaxStampedFiles = 4096;

  explicit AppOwnerResolver(std::shared_ptr<const InfoPlistReader> files);

  std::optional<std::string> bundleIdentifier(std::string_view bundlePath);
  // bundleIdentifier into a caller's string, so a hot path can reuse its capacity. False when
  // the answer is absent.
  bool bundleIdentifierInto(std::string_view bundlePath, std::string& out);

  std::size_t size() const;

 private:
  using Map =
      std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>>;

  struct Stamped {
    FileStamp stamp;
    std::optional<std::string> identifier;
  };
  using StampMap = std::unordered_map<std::string, Stamped, TextHash, std::equal_to<>>;

  std::shared_ptr<const InfoPlistReader> files_;
  Guarded<Map> bundleIDs_;
  Guarded<StampMap> stamped_;
};

}  // namespace tey
