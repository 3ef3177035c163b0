/*
 * Tells from the loaded filter configuration whether a profile set it, and words the refusal for a
 * verb that would change it.
 */
#include "companion/managed_filter.h"

#include "common/escape_text.h"

namespace tey {

// Another product's configuration never counts, even with its save denied, and an empty
// organization is the same as none.
bool isManagedConfiguration(const FilterConfigurationFacts& facts) {
  return facts.ours && (facts.saveDenied || (facts.organization && !facts.organization->empty()));
}

std::string managedText(const FilterConfigurationFacts& facts) {
  std::string text = "this Mac's filter comes from a configuration profile";
  if (facts.organization && !facts.organization->empty())
    text += " of " + escaped(*facts.organization);
  return text;
}

std::string managedRefusal(const FilterConfigurationFacts& facts, const std::string& verb) {
  if (verb == "uninstall") {
    return managedText(facts) + ": only removing the profile removes it";
  }
  return managedText(facts) +
         ": its block list is the administrator's, changed through the profile, not here";
}

}  // namespace tey
