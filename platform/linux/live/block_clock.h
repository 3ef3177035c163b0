// The live filter's wall clock and block ends, held against a clock set forward: the provider
// judges by now(), which never runs ahead of the real time (CLOCK_BOOTTIME) since the last look
// at both clocks, and by the ends hold() gives, which last as long in real time as was left of
// each block when the filter took it. What each block has run is kept in a state file, so a
// restart (or a reboot) does not begin it anew.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "blocklist/held_blocks.h"
#include "common/guarded.h"
#include "common/plist_value.h"
#include "common/time_source.h"
#include "provider/filter_host.h"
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

  // Applies a configuration and gives back what it stored, so that the configuration is kept
  // once however many hold it. Where no end is held past the listed one, the configuration
  // comes with the block list the clock read from it, for the provider to take as it is.
  using Apply = std::function<std::shared_ptr<const FilterConfiguration>(FilterConfiguration)>;
  // Takes vendorConfiguration as the one in force; apply gets it with its blocks' ends held,
  // under this clock's lock, so that configurations are applied in the order they were held.
  void hold(std::optional<PlistDictionary> vendorConfiguration, const Apply& apply);
  // After the wall clock may have been set: holds the configuration in force again; apply gets
  // it when its ends changed. True when they did.
  bool holdAgain(const Apply& apply);
  // True when the wall clock moved against the real one by more than a second since the last
  // hold: it was set (a step the kernel did not report, as under a faked clock).
  bool stepped() const;
  // The blocks it holds past their listed ends, by heldKey, with the ends it holds them to.
  std::map<std::string, WallTime> heldUntil();
  // The configuration in force as it was handed to hold(), before its ends were held.
  std::shared_ptr<const std::optional<PlistDictionary>> configuration();
  // The same with the block list read from it, the two taken together.
  struct Listed {
    std::shared_ptr<const std::optional<PlistDictionary>> configuration;
    FilterBlockList list;
  };
  Listed configurationWithList();
  // Writes the state file if anything changed, or what the blocks have run when asked to.
  void save(bool ranToo);
  // The blocks it took last (from the state file, at the start), everyone's and each user's, as
  // a configuration: what stands in for a block list that cannot be read when the filter starts.
  // Nothing when it holds none.
  std::optional<PlistDictionary> takenBlocks();

 private:
  struct State {
    // As the file gives it, before any end is held; shared with the store that applied it
    // where nothing is held, and with whoever shows it.
    std::shared_ptr<const std::optional<PlistDictionary>> vendor =
        std::make_shared<const std::optional<PlistDictionary>>();
    // The block list read from vendor.
    FilterBlockList list = FilterBlockList::empty();
    HeldBlocks held;
    ExpiryMap ends;  // the held ends last applied, where they differ from the listed ones
    bool unsaved = false;
    bool saveFailed = false;  // logged once until a save succeeds
  };
  // Holds the ends of the blocks of list, read from the configuration (state.ends: those held
  // past the listed ends).
  // vendor: where the blocks' locks are read, kept with them for a stand-in.
  void holdEnds(State& state, const FilterBlockList& list,
                const std::optional<PlistDictionary>& vendor, WallTime wall, RealTime real);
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
