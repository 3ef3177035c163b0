// Where the companion finds the block list: a configuration file on Linux, the filter
// configuration of the system on macOS. The verbs see only this.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/plist_value.h"
#include "common/time_source.h"

namespace tey {

// Changes the vendor configuration in place; answers a reason to give up, and then nothing is
// saved.
using VendorEdit = std::function<std::optional<std::string>(PlistDictionary&)>;

// A store that has no configuration yet reads as an empty dictionary.
class BlockListStore {
 public:
  virtual ~BlockListStore() = default;
  // What the user knows the store by, for messages ("/etc/tey-filter/blocklist.plist").
  virtual std::string name() const = 0;
  virtual Expected<PlistDictionary> read() const = 0;
  // Reads, edits and saves as one step against other editors; a failure loses nothing.
  virtual Expected<void> edit(const VendorEdit& edit) = 0;
  // The blocks an administrator's policy sets beside the list, each with its end; no edit
  // touches them. None where the platform has no such policy.
  virtual std::map<std::string, WallTime> managed() const { return {}; }
};

}  // namespace tey
