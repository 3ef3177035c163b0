// tey-filter-notify: the per-user agent that shows the filter's drops as desktop notifications.
// Started with the desktop session (XDG autostart); it sees only its own user's applications.
#include <iostream>
#include <string>
#include <string_view>

#include "companion/control_protocol.h"
#include "platform/linux/notify/notify_agent.h"

int main(int argc, char** argv) {
  std::string socket = tey::kControlSocketPath;
  std::string bus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::cout << "tey-filter-notify " TEY_VERSION "\n";
      return 0;
    }
    if ((arg == "--control" || arg == "--bus") && i + 1 < argc) {
      (arg == "--control" ? socket : bus) = argv[++i];
    } else {
      std::cerr << "usage: tey-filter-notify [--control SOCKET] [--bus ADDRESS]\n"
                   "Shows a desktop notification when the filter cuts one of your applications.\n";
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  return tey::runNotifyAgent(socket, bus);
}
