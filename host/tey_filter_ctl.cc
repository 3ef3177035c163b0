// tey-filter-ctl: blocks and unblocks applications by their application IDs, lists the blocks,
// and shows which running applications have connections and why a process is who it is.
#include <iostream>
#include <string_view>

#include "companion/companion_verbs.h"
#include "platform/linux/command/linux_ctl.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "tey-filter-ctl " TEY_VERSION "\n";
    return 0;
  }
  return tey::runCtl(std::vector<std::string>(argv + 1, argv + argc), tey::linuxCtlPlatform(),
                     {std::cout, std::cerr});
}
