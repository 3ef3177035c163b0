// The block list kept in the system's filter configuration (on macOS, the vendor configuration
// of the NEFilterManager's provider configuration), seen through one small interface so that
// the verbs run on it unchanged and a fake stands for it in tests.
#pragma once

#include "companion/block_list_store.h"

namespace tey {

class FilterPreferences {
 public:
  virtual ~FilterPreferences() = default;
  // What the user knows the configuration by, for messages.
  virtual std::string name() const = 0;
  // The installed filter's vendor configuration; a failure when no filter is installed or the
  // preferences cannot be loaded, with the system's reason.
  virtual Expected<PlistDictionary> loadVendorConfiguration() const = 0;
  // Saves it as the installed filter's vendor configuration; a failure leaves what was saved
  // before.
  virtual Expected<void> saveVendorConfiguration(const PlistDictionary& vendor) = 0;
};

// Load, edit, save. The system keeps no lock for its preferences: two editors at once can
// lose one's change, which the companion, run by one person at a time, accepts.
class PreferencesBlockListStore final : public BlockListStore {
 public:
  explicit PreferencesBlockListStore(FilterPreferences& preferences) : preferences_(preferences) {}
  std::string name() const override { return preferences_.name(); }
  Expected<PlistDictionary> read() const override { return preferences_.loadVendorConfiguration(); }
  Expected<void> edit(const VendorEdit& edit) override;

 private:
  FilterPreferences& preferences_;
};

}  // namespace tey
