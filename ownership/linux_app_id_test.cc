/*
 * Holds the parsers of linux_app_id.h, and isValidAppId from process_identity.h, to exact inputs
 * and answers. The larger tests are tables: a row pairs an input with its expected result,
 * std::nullopt standing for "not one of these", and a loop feeds the rows through the function.
 * The inputs are literal text, so the tests share no state, need no particular order and read
 * nothing from the machine they run on. Where the answer is an optional struct, its presence is
 * asserted before its fields are read.
 */
#include "ownership/linux_app_id.h"

#include <gtest/gtest.h>

#include "ownership/process_identity.h"

namespace tey {
namespace {

// In a scope the last dashed piece is the random part, while a service carries its own after "@".
// So "app-firefox-jcfppqx.scope" has the ID firefox and no launcher, but
// "app-gnome-firefox.service" has the launcher gnome and the ID firefox.
TEST(LinuxAppId, UnitNamesOfLaunchedApplications) {
  struct Case {
    std::string_view unit;
    std::optional<std::string> id;
    // Rows that leave this out still check it: an ID found without a launcher must report "", not
    // a guess.
    std::string launcher = "";
  };
  // Escaped dashes belong to the ID and raw ones separate the parts:
  // "app-glib-spice\x2dvdagent-1839.scope" gives glib, spice-vdagent and 1839. Raw string literals
  // keep the backslash in the text, where an ordinary literal would turn \x2d into a dash before
  // the parser saw it.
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
    // This has to be an ASSERT: if a unit were recognised where none is expected, going on would
    // dereference the empty c.id below. Once both sides agree, the continue skips the rows where
    // both are empty.
    ASSERT_EQ(found.has_value(), c.id.has_value()) << c.unit;
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id) << c.unit;
    EXPECT_EQ(found->launcher, c.launcher) << c.unit;
  }
  // The table has no column for the instance, so it is checked once here. The dereference relies
  // on the loop above, which has already asserted that this same unit is recognised.
  EXPECT_EQ(appUnitOf("app-flatpak-com.discordapp.Discord-1234567.scope")->instance, "1234567");
}

TEST(LinuxAppId, SnapUnitsAndLabels) {
  // The dash and the dot before the uuid lead to the same ID. An instance key's underscore becomes
  // "+", leaving "_" to separate snap from app: "snap.foo_bar.app-2a6b3c4d.scope" gives
  // "foo+bar_app", and so does the spelling with an escaped plus. An empty snap name gives
  // nothing.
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

  // The mode in parentheses and a trailing newline are not part of the ID, and enforce and
  // complain give the same kind of answer. A label that is a plain path, or "unconfined", names no
  // snap.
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

TEST(LinuxAppId, CgroupFilesOnUnifiedAndHybridHierarchies) {
  // The hybrid file lists its named systemd line before the "0::" line, with the same path on
  // both, while the pure v1 file has only the named one. The root "/" is a real answer and differs
  // from nullopt, which means that neither kind of line was present.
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
  // The returned views may point into the text they were parsed from, which is fine here because
  // string literals outlive the comparison.
  for (const auto& [text, path] : files) EXPECT_EQ(cgroupPathOf(text), path) << text;
}

TEST(LinuxAppId, UserUnitsAndSessions) {
  struct Case {
    // One path is put to three functions, so a row also shows how their answers combine. A login
    // session scope such as session-2.scope is in a session yet has no user unit.
    std::string_view path;
    std::optional<std::string_view> unit;
    bool session;
    bool system;
  };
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

TEST(LinuxAppId, FlatpakInfoShapes) {
  // The expected pair is the application ID, then the instance ID. A missing instance-id still
  // leaves a usable answer with "" in second place, whereas an empty name is treated like a
  // missing application.
  const std::pair<std::string_view, std::optional<std::pair<std::string, std::string>>> files[] = {
      {"[Application]\nname=com.discordapp.Discord\nruntime=runtime/org.freedesktop.Platform/"
       "x86_64/23.08\n\n[Instance]\ninstance-id=1234567\nbranch=stable\n",
       std::pair<std::string, std::string>{"com.discordapp.Discord", "1234567"}},
      {"[Application]\nname=org.example.App\n",
       std::pair<std::string, std::string>{"org.example.App", ""}},
      // A runtime run on its own has no application.
      {"[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
      {"[Application]\nname=\n", std::nullopt},
      {"not a key file", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : files) {
    const auto info = parseFlatpakInfo(text);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(info.has_value(), expected.has_value()) << text;
    if (!info) continue;
    EXPECT_EQ(info->appId, expected->first);
    EXPECT_EQ(info->instanceId, expected->second);
  }
}

TEST(LinuxAppId, DesktopEntries) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> entry;  // tryExec, program
  };
  // Wraps the two strings in an engaged optional, so a row reads either as entry(tryExec, program)
  // or as std::nullopt.
  const auto entry = [](std::string t, std::string p) {
    return std::optional<std::pair<std::string, std::string>>({t, p});
  };
  // Quotes keep the space in "/opt/My App/run", but the key file escape \s becomes an unquoted
  // space, which ends the program at /usr/bin/foo. For env, both the assignment and the option -u
  // with its value X are passed over before editor is taken. With no TryExec and no action, an
  // Exec that yields no program leaves nothing to report, so the whole entry is absent.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Vim\nTryExec=vim\nExec=vim %F\n",
       entry("vim", "vim")},
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/My App/run\" --flag %U\n",
       entry("", "/opt/My App/run")},
      {"[Desktop Entry]\nType=Application\nExec=env GDK_BACKEND=x11 -u X editor %f\n",
       entry("", "editor")},
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/foo\\sbar\n", entry("", "/usr/bin/foo")},
      {"[Desktop Entry]\nType=Link\nURL=https://example.com\n", std::nullopt},
      {"[Desktop Entry]\nType=Application\nHidden=true\nExec=vim\n", std::nullopt},
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/flatpak run org.x.Y\nX-Flatpak=org.x.Y\n",
       std::nullopt},
      {"[Desktop Entry]\nType=Application\nExec=/snap/bin/firefox\nX-SnapInstanceName=firefox\n",
       std::nullopt},
      {"[Desktop Entry]\nType=Application\nName=No program\n", std::nullopt},
      {"[Desktop Entry]\nType=Application\nExec=\"unterminated\n", std::nullopt},
      {"[Other]\nType=Application\nExec=vim\n", std::nullopt},
      {"\x01\x02 not a key file", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = parseDesktopEntry(c.text);
    ASSERT_EQ(found.has_value(), c.entry.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->tryExec, c.entry->first) << c.text;
    EXPECT_EQ(found->program, c.entry->second) << c.text;
  }
}

TEST(LinuxAppId, NamesOfTheApplicationsMenusShow) {
  EXPECT_EQ(menuEntryOf("[Desktop Entry]\nType=Application\nName=Firefox ESR\nIcon=firefox-esr\n"),
            (MenuEntry{"Firefox ESR", "firefox-esr"}));
  // A missing Icon does not disqualify an entry; it only leaves the field empty.
  EXPECT_EQ(menuEntryOf("[Desktop Entry]\nType=Application\nName=X\nExec=x\n"),
            (MenuEntry{"X", ""}));
  // Each text fails for one reason: NoDisplay, Hidden, a type other than Application, or no Name.
  for (const std::string_view hidden :
       {"[Desktop Entry]\nType=Application\nName=X\nNoDisplay=true\n",
        "[Desktop Entry]\nType=Application\nName=X\nHidden=true\n",
        "[Desktop Entry]\nType=Link\nName=X\n", "[Desktop Entry]\nType=Application\nExec=x\n"}) {
    EXPECT_EQ(menuEntryOf(hidden), std::nullopt) << hidden;
  }
}

// Remmina's shape: Exec names a wrapper; the real program appears only in its actions.
TEST(LinuxAppId, DesktopActionsNameTheirPrograms) {
  // The five actions cover one rule each. Profile and Kiosk run the same program, which must be
  // listed once; Gone is named in Actions but has no group; Same repeats the entry's own program;
  // Unlisted has a group but is not named in Actions. Only /usr/bin/remmina is left.
  const auto entry = parseDesktopEntry(
      "[Desktop Entry]\nType=Application\nTryExec=remmina-file-wrapper\n"
      "Exec=remmina-file-wrapper %U\nActions=Profile;Kiosk;Gone;Same;\n"
      "[Desktop Action Profile]\nExec=/usr/bin/remmina --new\n"
      "[Desktop Action Kiosk]\nExec=env A=1 /usr/bin/remmina --kiosk\n"
      "[Desktop Action Same]\nExec=remmina-file-wrapper -x\n"
      "[Desktop Action Unlisted]\nExec=/usr/bin/other\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->program, "remmina-file-wrapper");
  EXPECT_EQ(entry->actionPrograms, std::vector<std::string>{"/usr/bin/remmina"});
  // An entry whose only program is an action's still counts.
  const auto onlyAction = parseDesktopEntry(
      "[Desktop Entry]\nType=Application\nActions=A\n[Desktop Action A]\nExec=/opt/a/run\n");
  ASSERT_TRUE(onlyAction);
  EXPECT_EQ(onlyAction->actionPrograms, std::vector<std::string>{"/opt/a/run"});
}

TEST(LinuxAppId, WrapperScriptsAndTheProgramsTheyBecome) {
  struct Case {
    // Printed when a row fails, in place of the multi-line script.
    std::string_view name;
    std::string_view script;
    std::vector<std::string> targets;
  };
  // Variables resolve through one another: APPNAME=chromium makes LIBDIR /usr/lib/chromium, so
  // "$LIBDIR/$APPNAME" is /usr/lib/chromium/chromium. In the thunderbird row the quoted pieces
  // around the slash join into one word, the command substitution does no harm because exec never
  // uses that variable, and the exec inside the eval string is not counted. A variable assigned
  // twice, or only for one command as in "P=/a env", has no dependable value, so its exec is
  // dropped.
  const Case cases[] = {
      {"links2's", "#!/bin/sh\nexec links2 -g \"$@\"\n", {"links2"}},
      {"chromium's, through variables",
       "#!/bin/sh\n# comment\nAPPNAME=chromium\nLIBDIR=/usr/lib/$APPNAME\n"
       "if [ -n \"$X\" ]; then\n    exec $LIBDIR/$APPNAME $CHROMIUM_FLAGS \"$@\"\nfi\n",
       {"/usr/lib/chromium/chromium"}},
      {"thunderbird's, braced and quoted",
       "#!/bin/bash\nMOZ_APP_NAME=thunderbird\nMOZ_LIBDIR=/usr/lib/${MOZ_APP_NAME}\n"
       "MOZ_APP_LAUNCHER=$(command -v \"$0\")\n"
       "    exec \"${MOZ_LIBDIR}\"/\"${MOZ_APP_NAME}\" \"${TB_ARGS[@]}\"\n"
       "LANG='' eval \"exec ${TB_ARGS_LINE}\"\n",
       {"/usr/lib/thunderbird/thunderbird"}},
      {"env shebang, exec options, continued lines",
       "#!/usr/bin/env bash\nexec -a name \\\n  '/opt/My App/bin' \"$@\"\n",
       {"/opt/My App/bin"}},
      {"every branch's exec",
       "#!/bin/sh\nif x; then\n exec /a\nelse\n exec /b\nfi\n",
       {"/a", "/b"}},
      {"a computed program", "#!/bin/sh\nP=$(which app)\nexec $P\n", {}},
      {"a variable set twice", "#!/bin/sh\nP=/a\n[ x ] && P=/b\nexec $P\n", {}},
      {"a variable set for one command", "#!/bin/sh\nP=/a env\nexec $P\n", {}},
      {"an unknown variable", "#!/bin/sh\nexec \"$HOME/bin/app\"\n", {}},
      {"a glob", "#!/bin/sh\nexec /opt/app-*/run\n", {}},
      {"a positional parameter", "#!/bin/sh\nexec \"$1\"\n", {}},
      {"no exec", "#!/bin/sh\n/usr/lib/app/app \"$@\"\n", {}},
      {"a python script", "#!/usr/bin/python3\nexec /usr/bin/x\n", {}},
      {"no shebang", "exec /usr/bin/x\n", {}},
      {"an unterminated quote", "#!/bin/sh\nexec '/usr/bin/x\n", {}},
  };
  for (const auto& c : cases) {
    // Compares whole vectors, so an extra target or a different order fails as much as a missing
    // one.
    EXPECT_EQ(wrapperExecTargets(c.script), c.targets) << c.name;
  }
}

TEST(LinuxAppId, ScriptsThatInterpretersRun) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> script;
  };
  // Options that take a value must consume it, or "ignore" after -W would be mistaken for the
  // script; "-Wignore" carries its value attached. In a cluster like "-uc" the c still means
  // inline code. "--" ends the options, so a name starting with a dash can follow it. For java a
  // main class ends the search, which makes the later "-jar b.jar" an argument of the program
  // itself.
  const Case cases[] = {
      {{"/usr/bin/python3", "/usr/bin/deluge-gtk"}, "/usr/bin/deluge-gtk"},
      {{"python3.11", "-u", "-W", "ignore", "-X", "dev", "app.py", "-v"}, "app.py"},
      {{"python3", "-Wignore", "-uB", "/opt/a.py"}, "/opt/a.py"},
      {{"python3", "-c", "print(1)"}, std::nullopt},
      {{"python3", "-m", "http.server"}, std::nullopt},
      {{"python3", "-uc", "x"}, std::nullopt},
      {{"python3", "-"}, std::nullopt},
      {{"python3"}, std::nullopt},
      {{"/bin/bash", "/usr/bin/josm"}, "/usr/bin/josm"},
      {{"bash", "-o", "errexit", "--norc", "run.sh"}, "run.sh"},
      {{"sh", "-ec", "exec x"}, std::nullopt},
      {{"perl", "-w", "-Ilib", "/usr/bin/app.pl"}, "/usr/bin/app.pl"},
      {{"perl", "-e", "1"}, std::nullopt},
      {{"ruby", "-I", "lib", "-r", "x", "bin/app"}, "bin/app"},
      {{"node", "--require", "x", "--inspect", "/usr/share/app/main.js"}, "/usr/share/app/main.js"},
      {{"node", "--eval", "1"}, std::nullopt},
      {{"/usr/lib/jvm/java-17/bin/java", "-Xmx1g", "-cp", "a.jar", "-Dx=y", "-jar",
        "/usr/share/josm/josm.jar", "--x"},
       "/usr/share/josm/josm.jar"},
      {{"java", "-cp", "a.jar", "org.Main", "-jar", "b.jar"}, std::nullopt},
      {{"java", "-jar"}, std::nullopt},
      {{"gjs", "--", "-odd-name.js"}, "-odd-name.js"},
  };
  for (const auto& c : cases) {
    // Joins the arguments so that a failure shows the whole command line.
    std::string line;
    for (const auto& a : c.argv) line += a + " ";
    EXPECT_EQ(scriptOfCommandLine(c.argv), c.script) << line;
  }
}

TEST(LinuxAppId, ParentOfAProcess) {
  EXPECT_EQ(parentPidOfStat("4242 (bash) S 4100 4242 4242 34816 0"), 4100);
  // A name may hold spaces and parentheses; the last ")" ends it.
  EXPECT_EQ(parentPidOfStat("77 (a) b (c)) R 1 77 77 0"), 1);
  // Zero is a valid parent, as kernel threads like this one show, and must not be confused with
  // nullopt.
  EXPECT_EQ(parentPidOfStat("2 (kthreadd) S 0 0 0 0"), 0);
  // Three ways to have no answer: the line ends before the parent field, the name has no
  // parentheses, or the number does not fit in 32 signed bits (the largest is 2147483647).
  EXPECT_EQ(parentPidOfStat("5 (x) S"), std::nullopt);
  EXPECT_EQ(parentPidOfStat("5 x S 1"), std::nullopt);
  EXPECT_EQ(parentPidOfStat("5 (x) S 99999999999"), std::nullopt);
}

TEST(LinuxAppId, DpkgFileLists) {
  // The root entry "/.", the blank line and the relative name are dropped. A space inside a path
  // is kept, and the last line counts although no newline ends it.
  EXPECT_EQ(parseDpkgFileList("/.\n/usr\n/usr/bin/remmina\n\nnot-a-path\n/usr/share/a b.desktop"),
            (std::vector<std::string_view>{"/usr", "/usr/bin/remmina", "/usr/share/a b.desktop"}));
  EXPECT_TRUE(parseDpkgFileList("").empty());
}

TEST(LinuxAppId, DesktopFileIdsAndValidIds) {
  // A subfolder joins the ID with a dash, so foo/bar.desktop becomes foo-bar. A file named only
  // ".desktop" has no ID left, and a path that climbs out with ".." is refused.
  const std::pair<std::string_view, std::optional<std::string>> paths[] = {
      {"org.mozilla.firefox.desktop", "org.mozilla.firefox"},
      {"foo/bar.desktop", "foo-bar"},
      {"kde4/okular.desktop", "kde4-okular"},
      {".desktop", std::nullopt},
      {"foo.txt", std::nullopt},
      {"../x.desktop", std::nullopt},
  };
  for (const auto& [path, id] : paths) EXPECT_EQ(desktopFileId(path), id) << path;

  for (const std::string_view good : {"org.mozilla.firefox", "firefox_firefox", "exe:/usr/bin/x",
                                      "google-chrome", "com.example.Editor"}) {
    EXPECT_TRUE(isValidAppId(good)) << good;
  }
  // The explicit length of 5 keeps the zero byte and the x after it. Without it the view would end
  // at the zero byte and hold "nul", which is a valid ID.
  const std::string_view bad[] = {"",          "-rf",       "two words",
                                  "tab\there", "new\nline", std::string_view("nul\0x", 5)};
  for (const auto id : bad) {
    EXPECT_FALSE(isValidAppId(id)) << id;
  }
  // 256 bytes is one more than the longest ID allowed.
  EXPECT_FALSE(isValidAppId(std::string(256, 'a')));
  // Both the folder and a version suffix are ignored, whether dotted as in python3.11 or attached
  // as in electron36.
  EXPECT_TRUE(isSharedProgram("/usr/bin/python3.11"));
  EXPECT_TRUE(isSharedProgram("electron36"));
  EXPECT_FALSE(isSharedProgram("/usr/bin/vim.basic"));
}

}  // namespace
}  // namespace tey
