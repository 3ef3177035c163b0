/*
 * Checks the desktop file and .flatpak-info parsers on small literal files, then the rules for
 * desktop file IDs, application IDs and shared programs. Most tests loop over rows of input and
 * expected result, with nullopt standing for text that must be refused. Where a result is
 * optional, its presence is asserted before its fields are read, so a wrong refusal ends the test
 * instead of dereferencing an empty optional.
 */
#include "platform/linux/identity/desktop_entries.h"

#include <gtest/gtest.h>

#include "ownership/process_identity.h"

namespace tey {
namespace {

TEST(DesktopEntries, FlatpakInfoShapes) {
  // The expected pair is the application ID, then the instance ID. A missing instance ID gives ""
  // and still counts, but a missing or empty name refuses the whole file.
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
    // After this both sides are present or both are absent, so checking info alone is enough to
    // make reading expected safe as well.
    ASSERT_EQ(info.has_value(), expected.has_value()) << text;
    if (!info) continue;
    EXPECT_EQ(info->appId, expected->first);
    EXPECT_EQ(info->instanceId, expected->second);
  }
}

TEST(DesktopEntries, DesktopEntries) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::string>> entry;  // tryExec, program
  };
  // Wraps the two strings in the optional that Case holds, so rows can list an entry or nullopt
  // side by side.
  const auto entry = [](std::string t, std::string p) {
    return std::optional<std::pair<std::string, std::string>>({t, p});
  };
  // In the foo row the C++ literal holds a backslash and an s, which the key file parser turns
  // into a space; the command then splits after foo. In the unterminated row the command cannot be
  // split and there is no TryExec or action to fall back on, so the entry is refused.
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

TEST(DesktopEntries, NamesOfTheApplicationsMenusShow) {
  EXPECT_EQ(menuEntryOf("[Desktop Entry]\nType=Application\nName=Firefox ESR\nIcon=firefox-esr\n"),
            (MenuEntry{"Firefox ESR", "firefox-esr"}));
  // Icon may be missing and becomes "", whereas a missing Name refuses the entry, as the last row
  // below shows.
  EXPECT_EQ(menuEntryOf("[Desktop Entry]\nType=Application\nName=X\nExec=x\n"),
            (MenuEntry{"X", ""}));
  // Each row has one reason to be refused: NoDisplay, Hidden, a Type other than Application, and
  // no Name.
  for (const std::string_view hidden :
       {"[Desktop Entry]\nType=Application\nName=X\nNoDisplay=true\n",
        "[Desktop Entry]\nType=Application\nName=X\nHidden=true\n",
        "[Desktop Entry]\nType=Link\nName=X\n", "[Desktop Entry]\nType=Application\nExec=x\n"}) {
    EXPECT_EQ(menuEntryOf(hidden), std::nullopt) << hidden;
  }
}

// Remmina's shape: Exec names a wrapper; the real program appears only in its actions.
TEST(DesktopEntries, DesktopActionsNameTheirPrograms) {
  // Profile and Kiosk both lead to /usr/bin/remmina, which is kept once. Gone has no group, Same
  // repeats the main program, and Unlisted is not named in Actions, so one action program remains.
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

TEST(DesktopEntries, DesktopFileIdsAndValidIds) {
  // Folders below the applications folder become dash-separated parts of the ID. The last three
  // rows give nothing: no name before the suffix, a different suffix, and a path that climbs out
  // of the folder.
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
  // The length of 5 is given because a string_view made from the bare literal would end at the
  // zero byte and test just "nul".
  const std::string_view bad[] = {"",          "-rf",       "two words",
                                  "tab\there", "new\nline", std::string_view("nul\0x", 5)};
  for (const auto id : bad) {
    EXPECT_FALSE(isValidAppId(id)) << id;
  }
  // Every character here is acceptable in itself, so it is the length of 256 that has to cause the
  // refusal.
  EXPECT_FALSE(isValidAppId(std::string(256, 'a')));
  // The first case needs both the folder removed and the version suffix tolerated; vim.basic shows
  // that an ordinary program with a dotted name is not caught.
  EXPECT_TRUE(isSharedProgram("/usr/bin/python3.11"));
  EXPECT_TRUE(isSharedProgram("electron36"));
  EXPECT_FALSE(isSharedProgram("/usr/bin/vim.basic"));
}

}  // namespace
}  // namespace tey
