// tey-filter-ctl: blocks and unblocks applications by their application IDs, lists the blocks,
// and shows which running applications have connections and why a process is who it is.
#include <signal.h>

#include <chrono>
#include <iostream>

#include "common/escape_text.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_options.h"
#include "platform/linux/companion/file_block_list_store.h"
#include "platform/linux/companion/process_views.h"

namespace {

volatile sig_atomic_t stopWatching = 0;

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int run(const std::vector<std::string>& args) {
  using namespace tey;
  const auto parsed = parseCtlOptions(args);
  if (const auto* bad = std::get_if<BadInput>(&parsed)) {
    std::cerr << "tey-filter-ctl: " << escaped(bad->message) << "\n" << ctlUsage();
    return kCtlBadInput;
  }
  const auto& options = std::get<CtlOptions>(parsed);
  const CtlStreams io{std::cout, std::cerr};
  FileBlockListStore store(options.config);
  if (options.command == "help") {
    std::cout << ctlUsage();
    return 0;
  }
  if (options.command == "block") return blockVerb(store, options, wallNow(), io);
  if (options.command == "unblock") return unblockVerb(store, options, wallNow(), io);
  if (options.command == "list") return listVerb(store, options, wallNow(), io);
  if (options.command == "why") return whyVerb(store, options, wallNow(), io);
  if (options.command == "profile") return profileVerb(options, wallNow(), io);
  if (options.command == "install" || options.command == "uninstall" ||
      options.command == "status") {
    return refuse(io, options.command +
                          " is for the Mac companion; on Linux, scripts/install.sh installs "
                          "the service");
  }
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
  std::cerr << (options.command.empty()
                    ? std::string("tey-filter-ctl: name a command\n")
                    : "tey-filter-ctl: unknown command " + escaped(options.command) + "\n")
            << ctlUsage();
  return kCtlBadInput;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
