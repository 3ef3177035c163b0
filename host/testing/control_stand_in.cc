// The filter's control socket without the filter: the real control server on a block list file,
// for photographing and measuring the window without touching this machine's firewall. Anyone
// may block; unblocking is refused as polkit refuses a person who is no administrator.
//   control_stand_in SOCKET BLOCKLIST [--drops ID]   (until SIGTERM or SIGINT)
// With --drops, the filter's event for ID goes to listeners every 2 s, as if it kept trying.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "companion/control_protocol.h"
#include "platform/linux/control/control_server.h"
#include "platform/linux/file_block_list_store.h"

namespace {

volatile sig_atomic_t stop = 0;

class DesktopUserAuthority final : public tey::Authority {
 public:
  std::optional<std::string> refusal(const tey::Peer& peer, std::string_view action) override {
    if (action == tey::kBlockAction) return std::nullopt;
    // Run as root in place of the desktop user, whose own block root's is for everyone.
    if (action == tey::kBlockOthersAction && peer.uid == 0) return std::nullopt;
    return "not authorized: " + std::string(action);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fputs("usage: control_stand_in SOCKET BLOCKLIST [--drops ID]\n", stderr);
    return 2;
  }
  const std::string drops = argc == 5 ? argv[4] : "";
  struct sigaction action {};
  action.sa_handler = [](int) { stop = 1; };
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  auto clock = std::make_shared<tey::RealTimeSource>();
  auto started = tey::ControlServer::start({argv[1],
                                            std::make_shared<DesktopUserAuthority>(),
                                            std::make_shared<tey::FileBlockListStore>(argv[2]),
                                            clock,
                                            nullptr,
                                            {}});
  if (!started) {
    std::fprintf(stderr, "control_stand_in: %s\n", started.failure().text().c_str());
    return 1;
  }
  const auto& server = *started;
  std::puts("listening");
  std::fflush(stdout);
  for (int tick = 0; !stop; ++tick) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!drops.empty() && tick % 20 == 0) {
      server->publish(drops, ::getpid(), clock->now() + tey::WallDuration(3600));
    }
  }
  return 0;
}
