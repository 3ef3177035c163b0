/*
 * Checks the name parsers against tables of literal text, so no running systemd, snap or cgroup
 * file is needed. A row holds an input and the expected result, with nullopt for input that must
 * be refused, and the loops print the input when a check fails. Refused rows matter as much as
 * accepted ones, because the parsers see the units of unrelated programs too.
 */
#include "platform/linux/identity/unit_names.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

// Covers scope and service forms, with and without a launcher, and escaped as well as plain
// dashes. The refused rows fail for different reasons: a wrong prefix, a missing ".scope" or
// ".service" ending, or, in "app-.scope", no ID at all.
TEST(UnitNames, UnitNamesOfLaunchedApplications) {
  struct Case {
    std::string_view unit;
    std::optional<std::string> id;
    // Rows that leave this out also assert that no launcher is found, so
    // "app-firefox-jcfppqx.scope" must not report "firefox" as one.
    std::string launcher = "";
  };
  const Case cases[] = {
      {R"(app-gnome-org.gnome.Evolution\x2dalarm\x2dnotify-2437.scope)",
       "org.gnome.Evolution-alarm-notify", "gnome"},
      {R"(app-glib-spice\x2dvdagent-1839.scope)", "spice-vdagent", "glib"},
      {"app-KDE-org.kde.okular@12345.service", "org.kde.okular", "KDE"},
      {"app-firefox.service", "firefox"},
      {"app-com.obsproject.Studio-d70acc38b5154a3a8b4a60accc4b15f4.scope", "com.obsproject.Studio"},
      {"app-firefox-jcfppqx.scope", "firefox"},
      {"app-gnome-firefox.service", "firefox", "gnome"},
      {"app-gnome-com.example.Editor-4242.scope", "com.example.Editor", "gnome"},
      {"app-flatpak-com.discordapp.Discord-1234567.scope", "com.discordapp.Discord", "flatpak"},
      {R"(app-a\x2db.blub@autostart.service)", "a-b.blub"},
      {"app-org.kde.amarok.service", "org.kde.amarok"},
      // COSMIC does not escape; the random part never holds a dash.
      {"app-cosmic-google-chrome-1234.scope", "google-chrome", "cosmic"},
      {R"(app-gnome-google\x2dchrome-777.scope)", "google-chrome", "gnome"},
      // Not units of launched applications.
      {"app-not-a-well-formed-unit-name", std::nullopt},
      {"dbus-:1.2-org.gnome.Nautilus@0.service", std::nullopt},
      {"vte-spawn-228ae109-a869-4533-8988-65ea4c10b492.scope", std::nullopt},
      {"snap.firefox.firefox-2a6b3c4d-1111-2222-3333-444455556666.scope", std::nullopt},
      {"session-2.scope", std::nullopt},
      {"app-.scope", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = appUnitOf(c.unit);
    // An ASSERT and not an EXPECT, because the lines below dereference both optionals. It ends the
    // test at the first row that disagrees.
    ASSERT_EQ(found.has_value(), c.id.has_value()) << c.unit;
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id) << c.unit;
    EXPECT_EQ(found->launcher, c.launcher) << c.unit;
  }
  // The table has no column for the instance, so it is checked here: the text between the last
  // dash and ".scope".
  EXPECT_EQ(appUnitOf("app-flatpak-com.discordapp.Discord-1234567.scope")->instance, "1234567");
}

// The same ID must come out of a unit name and of a label, whichever of the two a process offers.
TEST(UnitNames, SnapUnitsAndLabels) {
  // Both foo rows end as "foo+bar_app" by different ways: the "_" is rewritten when the ID is
  // built, while "\x2b" decodes to "+" (2 * 16 + 11 = 43) before matching. Of the two hook rows,
  // "configure" already fails the hex suffix, but "add" is made of hex letters and is stopped only
  // by the explicit check for "hook".
  const std::pair<std::string_view, std::optional<std::string>> units[] = {
      {"snap.firefox.firefox-2a6b3c4d-1111-2222-3333-444455556666.scope", "firefox_firefox"},
      {"snap.firefox.firefox.2a6b3c4d-1111-2222-3333-444455556666.scope", "firefox_firefox"},
      {"snap.lxd.daemon.service", "lxd_daemon"},
      {"snap.foo_bar.app-2a6b3c4d.scope", "foo+bar_app"},
      {R"(snap.foo\x2bbar.app-2a6b3c4d.scope)", "foo+bar_app"},
      {"snap.firefox.hook.configure-2a6b3c4d.scope", std::nullopt},
      {"snap.firefox.hook.add-2a6b3c4d.scope", std::nullopt},
      {"app-gnome-firefox_firefox-99.scope", std::nullopt},
      {"snap..app.service", std::nullopt},
  };
  for (const auto& [unit, id] : units) EXPECT_EQ(snapIdOfUnit(unit), id) << unit;

  // The first label ends in a newline, which has to go before matching. The hook label fails
  // because a label's pattern allows nothing after the app, so the further ".configure" does not
  // fit.
  const std::pair<std::string_view, std::optional<std::string>> labels[] = {
      {"snap.firefox.firefox (enforce)\n", "firefox_firefox"},
      {"snap.spotify.spotify (complain)", "spotify_spotify"},
      {"snap.firefox.hook.configure (enforce)", std::nullopt},
      {"unconfined\n", std::nullopt},
      {"/usr/bin/man (enforce)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [label, id] : labels) EXPECT_EQ(snapIdOfAppArmorLabel(label), id) << label;
}

// The path is whatever follows the hierarchy's prefix, without the line's newline. A bare "/" is a
// real answer and differs from nullopt, which means that neither a unified nor a systemd line was
// there.
TEST(UnitNames, CgroupFilesOnUnifiedAndHybridHierarchies) {
  const std::pair<std::string_view, std::optional<std::string_view>> files[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.gnome.Calculator-4242.scope\n",
       "/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.gnome.Calculator-4242.scope"},
      {"12:memory:/user.slice\n9:name=systemd:/user.slice/user-1000.slice/session-2.scope\n"
       "0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      // Pure v1: only the named hierarchy tells.
      {"9:name=systemd:/system.slice/cron.service\n4:memory:/\n", "/system.slice/cron.service"},
      {"0::/\n", "/"},
      {"4:memory:/x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, path] : files) EXPECT_EQ(cgroupPathOf(text), path) << text;
}

TEST(UnitNames, UserUnitsAndSessions) {
  // The three answers are checked apart because they don't imply one another: a login session's
  // own scope is in a session yet has no user unit, and a container's path gives no to all three.
  struct Case {
    std::string_view path;
    std::optional<std::string_view> unit;
    bool session;
    bool system;
  };
  // The row starting with "/tey-test.slice" shows that any number of leading slices is skipped
  // before the user manager. In the last row "x" is not a number, so neither the slice nor the
  // manager counts and the "a.service" below them is not reported.
  const Case cases[] = {
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Calculator-"
       "4242.scope",
       "app-gnome-org.gnome.Calculator-4242.scope", true, false},
      // Deeper pieces are the unit's own groups; the slice above a terminal's tab is not it.
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.gnome.Terminal.slice/"
       "vte-spawn-228ae109.scope/sub",
       "vte-spawn-228ae109.scope", true, false},
      {"/user.slice/user-1000.slice/session-2.scope", std::nullopt, true, false},
      {"/user.slice/user-0.slice/user@0.service/app.slice/snap.x.y-1.scope", "snap.x.y-1.scope",
       true, false},
      {"/tey-test.slice/user.slice/user-1000.slice/user@1000.service/app.slice/a.service",
       "a.service", true, false},
      {"/system.slice/NetworkManager.service", std::nullopt, false, true},
      {"/init.scope", std::nullopt, false, true},
      {"/user.slice/user-1000.slice/user@1000.service/system.slice/x.service", "x.service", true,
       false},
      // No systemd at all (a container): neither a session nor a service; filtered.
      {"/", std::nullopt, false, false},
      {"/docker/4f3a", std::nullopt, false, false},
      {"/user.slice/user-x.slice/user@x.service/app.slice/a.service", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userUnitOf(c.path), c.unit) << c.path;
    EXPECT_EQ(inUserSession(c.path), c.session) << c.path;
    EXPECT_EQ(isSystemService(c.path), c.system) << c.path;
  }
}

}  // namespace
}  // namespace tey
