/*
 * Runs install and uninstall against a fake Mac that logs each call, so the tests check the order
 * of steps as well as status and text. The fake keeps its configuration between calls: what
 * install saves, uninstall then finds. The cases differ in that configuration and in whether a
 * save is refused.
 */
#include "companion/mac_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace tey {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The Mac's frameworks as the verbs meet them, recording what was asked of them.
struct FakeMac final : MacFilterSystem {
  Expected<void> activateExtension(const Say&) override {
    calls.push_back("activate");
    return {};
  }
  Expected<void> deactivateExtension(const Say&) override {
    calls.push_back("deactivate");
    return {};
  }
  Expected<std::optional<FilterConfigurationFacts>> configuration() override {
    calls.push_back("load");
    return saved;
  }
  Expected<ConfigurationChange> saveConfiguration() override {
    calls.push_back("save");
    // The refusal is a successful result carrying facts, not a Failure, and it leaves saved as it
    // was.
    if (denied) return ConfigurationChange{FilterConfigurationFacts{true, std::nullopt, true}};
    saved = FilterConfigurationFacts{true, std::nullopt, false};
    return ConfigurationChange{};
  }
  Expected<ConfigurationChange> removeConfiguration() override {
    calls.push_back("remove");
    // Managed facts are handed back and stay saved, which tells the verb to stop there.
    if (saved && isManagedConfiguration(*saved)) return ConfigurationChange{saved};
    saved.reset();
    return ConfigurationChange{};
  }
  Expected<void> defineRights() override {
    calls.push_back("rights");
    return {};
  }
  std::optional<FilterConfigurationFacts> saved;
  bool denied = false;
  std::vector<std::string> calls;
};

struct Answer {
  int status;
  std::string out, err;
};

Answer run(int (*verb)(MacFilterSystem&, const MacFilterSystem::Say&, CtlStreams), FakeMac& mac) {
  std::ostringstream out, err;
  // What the person would be told through say is dropped; an Answer holds the status and the two
  // streams.
  const int status = verb(mac, [](const std::string&) {}, {out, err});
  return {status, out.str(), err.str()};
}

TEST(MacInstall, AnUnmanagedMacGetsItsConfigurationAndRights) {
  FakeMac mac;
  const auto answer = run(macInstallVerb, mac);
  EXPECT_EQ(answer.status, 0);
  EXPECT_THAT(mac.calls, ElementsAre("activate", "load", "save", "rights"));
  EXPECT_THAT(answer.out, HasSubstr("Installed: the filter is active."));
  // The same fake goes on, so its log continues from the install, and the unmanaged configuration
  // saved there lets the removal through.
  EXPECT_THAT(run(macUninstallVerb, mac).out, HasSubstr("Uninstalled"));
  EXPECT_THAT(mac.calls, ElementsAre("activate", "load", "save", "rights", "remove", "deactivate"));
}

TEST(MacInstall, AManagedMacIsOnlyActivatedAndSaysByWhom) {
  FakeMac mac;
  mac.saved = FilterConfigurationFacts{true, "Example School", false};
  auto answer = run(macInstallVerb, mac);
  EXPECT_EQ(answer.status, 0);
  EXPECT_THAT(mac.calls, ElementsAre("activate", "load"));  // never a save over the profile's
  EXPECT_THAT(answer.out, HasSubstr("This Mac's filter comes from a configuration profile of "
                                    "Example School: its blocks are the administrator's"));

  // Nor is it removed, and the extension it serves stays.
  mac.calls.clear();
  answer = run(macUninstallVerb, mac);
  EXPECT_EQ(answer.status, kCtlFailed);
  // No deactivate: the refusal returns before that step.
  EXPECT_THAT(mac.calls, ElementsAre("remove"));
  EXPECT_THAT(answer.err, HasSubstr("only removing the profile removes it"));
}

// A profile's configuration that names no organization shows itself when the save is refused.
TEST(MacInstall, ASaveRefusedAsAProfilesIsManagedToo) {
  FakeMac mac;
  // These facts do not count as managed by themselves, so install gets as far as the save.
  mac.saved = FilterConfigurationFacts{true, std::nullopt, false};
  mac.denied = true;
  const auto answer = run(macInstallVerb, mac);
  EXPECT_EQ(answer.status, 0);
  // No rights step follows: a save answered with managed facts ends the install, still with status
  // 0.
  EXPECT_THAT(mac.calls, ElementsAre("activate", "load", "save"));
  EXPECT_THAT(answer.out, HasSubstr("This Mac's filter comes from a configuration profile: "));
}

}  // namespace
}  // namespace tey
