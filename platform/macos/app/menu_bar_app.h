// "Tey Filter.app" opened from the Finder: a menu-bar item (no Dock icon) with the blocks and
// their time left, and a small window to block an application for a while. It draws the same
// model as the Linux window and runs the command's verbs in this process.
#pragma once

namespace tey::macos {

// Runs the application until it quits; the exit status.
int runMenuBarApp();

}  // namespace tey::macos
