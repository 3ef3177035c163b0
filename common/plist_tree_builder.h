// Builds a property-list value tree from a walk over another representation of one (the
// platform's own objects, say): containers opened and closed, scalars added, depth bounded.
// The walker stays a thin mapping; the rules live here, where they are tested.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "common/plist_value.h"

namespace tey {

// Not thread-safe: one walk at a time.
class PlistTreeBuilder {
 public:
  explicit PlistTreeBuilder(int maxDepth);

  // Inside a dictionary, each value is preceded by its key.
  void key(PlistKey key);
  // False when the container would nest deeper than maxDepth (or the builder has failed): the
  // walker stops descending, and the whole tree is refused.
  bool openDictionary();
  bool openArray();
  void close();
  void add(PlistValue scalar);
  // Something the tree cannot hold (an object of an unknown class, say).
  void fail(std::string reason);

  bool failed() const { return !problem_.empty(); }
  // The finished tree; a failure with the reason after a failed or unbalanced walk.
  Expected<PlistValue> finish();

 private:
  bool open(PlistValue container);
  void place(PlistValue value);

  struct Open {
    PlistValue container;
    std::optional<PlistKey> key;  // the key this container goes under in its parent
  };
  const int maxDepth_;
  std::vector<Open> open_;
  std::optional<PlistKey> pendingKey_;
  std::optional<PlistValue> root_;
  std::string problem_;
};

}  // namespace tey
