// tey-filter-ctl on macOS, the executable of "Tey Filter.app": the same verbs and answers as on
// Linux, with the block list in the system's content-filter configuration. Opened from the
// Finder, with no arguments, it is the menu-bar app instead.
#import <Foundation/Foundation.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "companion/companion_verbs.h"
#include "platform/macos/app/menu_bar_app.h"
#include "platform/macos/command/mac_ctl.h"

int main(int argc, char** argv) {
  @autoreleasepool {
    std::vector<std::string> args;
    // Older systems pass the Finder's process serial number; it is no argument of ours.
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], "-psn_", 5) != 0) args.emplace_back(argv[i]);
    }
    // Through the tey-filter-ctl link a command stays a command, arguments or not.
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash ? slash + 1 : argv[0];
    if (args.empty() && name != "tey-filter-ctl") return tey::macos::runMenuBarApp();
    return tey::runCtl(args, tey::macCtlPlatform(), {std::cout, std::cerr});
  }
}
