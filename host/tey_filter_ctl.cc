// tey-filter-ctl: blocks and unblocks applications by their application IDs, lists the blocks,
// and shows which running applications have connections and why a process is who it is.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string_view>

#include "companion/companion_verbs.h"
#include "platform/linux/companion/file_block_list_store.h"
#include "platform/linux/companion/process_views.h"

namespace {

volatile sig_atomic_t stopWatching = 0;

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The verbs of Linux: the processes' views.
std::optional<int> linuxVerb(const tey::CtlOptions& options, tey::BlockListStore& store,
                             tey::CtlStreams io) {
  using namespace tey;
  if (options.command == "why") return whyVerb(store, options, wallNow(), io);
  if (options.command == "apps") {
    if (options.watch) {
      struct sigaction action {};
      action.sa_handler = [](int) { stopWatching = 1; };
      ::sigaction(SIGINT, &action, nullptr);
      ::sigaction(SIGTERM, &action, nullptr);
    }
    return appsVerb(
        store, options, wallNow, [] { return stopWatching != 0; }, io);
  }
  if (options.command == "install" || options.command == "uninstall" ||
      options.command == "status") {
    return refuse(io, options.command +
                          " is for the Mac companion; on Linux, scripts/install.sh installs "
                          "the service");
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "tey-filter-ctl " TEY_VERSION "\n";
    return 0;
  }
  const tey::CtlPlatform linux{[](const tey::CtlOptions& options) {
                                 // A file named for reading must be there; block and unblock
                                 // make it.
                                 const bool writes =
                                     options.command == "block" || options.command == "unblock";
                                 return std::make_unique<tey::FileBlockListStore>(
                                     options.config, options.configGiven && !writes);
                               },
                               wallNow, linuxVerb};
  return tey::runCtl(std::vector<std::string>(argv + 1, argv + argc), linux,
                     {std::cout, std::cerr});
}
