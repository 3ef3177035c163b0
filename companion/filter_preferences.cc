/*
 * Changes the block list by loading the vendor configuration, editing it in memory and saving it
 * whole.
 */
#include "companion/filter_preferences.h"

namespace tey {

Expected<void> PreferencesBlockListStore::edit(const VendorEdit& edit) {
  auto loaded = preferences_.loadVendorConfiguration();
  if (!loaded) return std::move(loaded).takeFailure();
  auto vendor = std::move(loaded).value();
  // A reason returned by the edit refuses it: nothing is saved.
  if (auto why = edit(vendor)) return Failure{std::move(*why), 0};
  if (auto saved = preferences_.saveVendorConfiguration(vendor); !saved) {
    auto failure = std::move(saved).takeFailure();
    failure.what = "the block list was not saved: " + failure.what;
    return failure;
  }
  return {};
}

}  // namespace tey
