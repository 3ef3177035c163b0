// What a platform adds to the companion command: where the block list lives, the wall clock,
// who is who, and the verbs and routes of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/time_source.h"
#include "companion/block_list_store.h"
#include "companion/verb_results.h"
#include "companion/verbs.h"

namespace tey {

inline constexpr int kCtlFailed = 1;
inline constexpr int kCtlBadInput = 2;

// Where a verb writes: answers to out, refusals and failures to err. Each returns the exit
// status: 0 done, kCtlFailed, kCtlBadInput.
struct CtlStreams {
  std::ostream& out;
  std::ostream& err;
};

struct CtlOptions;
struct CtlAnswer;

// A platform's part of the command. Made by its platform (linuxCtlPlatform(), macCtlPlatform())
// before a run and kept at least until runCtl returns; a run calls it from its own thread only,
// while a window may run the command on several threads at once over the same platform, so an
// implementation keeps no state that a run changes. testing/fake_ctl_platform.h stands in for
// one in tests.
class CtlPlatform {
 public:
  virtual ~CtlPlatform() = default;

  // Whose help the command shows.
  virtual CommandPlatform platform() const = 0;
  // The block list, for a verb that reads or writes it.
  virtual std::unique_ptr<BlockListStore> store(const CtlOptions& options) const = 0;
  virtual WallTime now() const = 0;

  // A verb of the platform's own: its result, or its answer written into io; nothing for one it
  // does not have.
  virtual std::optional<CtlAnswer> verb(Verb verb, const CtlOptions& options, BlockListStore& store,
                                        CtlStreams io) const;
  // Runs first for every verb but help and profile, its words checked: the platform may answer
  // it itself (through a running filter), or let the store's verbs run (nothing).
  virtual std::optional<CtlAnswer> first(const CtlOptions& options, CtlStreams io) const;

  // For block --window: when the calendar event's window of the given length that is open now
  // began, or that none is open; not known where the platform cannot tell (the block then runs
  // its whole length from now).
  struct Window {
    bool known = false;
    std::optional<WallTime> start;
  };
  virtual Window window(const std::string& calendar, WallDuration length, WallTime now) const;

  // --user NAME|UID: the uid, nothing for a name no user has; and the name a uid is shown by
  // ("" where none is known: "uid N" is shown).
  virtual std::optional<std::uint32_t> userId(const std::string& name) const;
  virtual std::string userName(std::uint32_t uid) const;
  // The applications a person may block, as installed here; nothing where the platform cannot
  // list them.
  virtual std::optional<std::vector<InstalledRow>> installedApps() const;
  // Where the command writes the list itself (the Mac), who runs it: a block without --user or
  // --everyone is then that user's own (root's, everyone's). Nothing where a filter settles it.
  virtual std::optional<std::uint32_t> caller() const;
};

}  // namespace tey
