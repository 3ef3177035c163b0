/*
 * Changes a loaded copy of the vendor configuration through the caller's edit and saves it whole,
 * stopping at the first step that fails.
 */
#include "companion/filter_preferences.h"

namespace tey {

std::optional<Failure> PreferencesBlockListStore::edit(const VendorEdit& edit) {
  auto loaded = preferences_.loadVendorConfiguration();
  if (auto* failure = std::get_if<Failure>(&loaded)) return std::move(*failure);
  auto vendor = std::get<PlistDictionary>(std::move(loaded));
  // A reason from the edit means refusal: nothing is saved, and what was stored stays.
  if (auto why = edit(vendor)) return Failure{std::move(*why), 0};
  if (auto failure = preferences_.saveVendorConfiguration(vendor)) {
    failure->what = "the block list was not saved: " + failure->what;
    return failure;
  }
  return std::nullopt;
}

}  // namespace tey
