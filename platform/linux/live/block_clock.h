// The live filter's wall clock and block ends, held against a clock set forward: the provider
// judges by now(), which never runs ahead of the real time (CLOCK_BOOTTIME) since the last look
// at both clocks, and by the ends hold() gives, which last as long in real time as was left of
// each block when the filter took it. What each block has run is kept in a state file, so a
// restart (or a reboot) does not begin it anew.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "blocklist/held_blocks.h"
#include "common/guarded.h"
#include "common/plist_value.h"
#include "common/time_source.h"
#include "provider/filter_log.h"

namespace tey {

// Thread-safe.
class BlockClock final : public TimeSource {
 public:
  // stateFile: where what each block has run is kept (none: nothing carries over a restart).
  BlockClock(std::optional<std::string> stateFile, LogChannel& log);

  // The wall clock, or less: after the wall clock was set forward, the real time since the last
  // hold() added to the wall time then, until hold() runs again. Takes no lock.
  WallTime now() const override;

  // Takes vendorConfiguration as the one in force; apply gets it with its blocks' ends held,
  // under this clock's lock, so that configurations are applied in the order they were held.
  void hold(std::optional<PlistDictionary> vendorConfiguration,
            const std::function<void(std::optional<PlistDictionary>)>& apply);
  // After the wall clock may have been set: holds the configuration in force again; apply gets
  // it when its ends changed. True when they did.
  bool holdAgain(const std::function<void(std::optional<PlistDictionary>)>& apply);
  // True when the wall clock moved against the real one by more than a second since the last
  // hold: it was set (a step the kernel did not report, as under a faked clock).
  bool stepped() const;
  // The blocks it holds past their listed ends, by heldKey, with the ends it holds them to.
  std::map<std::string, WallTime> heldUntil();
  // Writes the state file if anything changed, or what the blocks have run when asked to.
  void save(bool ranToo);

 private:
  struct State {
    std::optional<PlistDictionary> vendor;  // as the file gives it
    HeldBlocks held;
    ExpiryMap ends;  // the held ends last applied
    bool unsaved = false;
    bool saveFailed = false;  // logged once until a save succeeds
  };
  std::optional<PlistDictionary> heldConfiguration(State& state, WallTime wall, RealTime real);
  void anchor(WallTime wall, RealTime real);

  const std::optional<std::string> stateFile_;
  const std::string bootId_;
  LogChannel& log_;
  // The wall clock minus the real one at the last hold, in nanoseconds.
  std::atomic<std::int64_t> offset_;
  Guarded<State> state_;
};

// CLOCK_BOOTTIME: real time since boot, suspend included.
RealTime realTimeNow();

}  // namespace tey
