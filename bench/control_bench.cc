// The control socket beside connections that hold nothing: a status asked while N idle
// connections listen for events (those a server holds for ever), and what they cost the server
// (threads, memory).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/command/control_client.h"
#include "platform/linux/control/control_server.h"
#include "platform/linux/file_block_list_store.h"

namespace tey {
namespace {

// Measures one status request at a time against a control server running in this same process.
// Each run makes a temporary folder, starts the server on a socket there, subscribes the idle
// connections, and only then enters the timed loop. Thread and memory figures are differences from
// a baseline read before the server starts, so they cover the whole process, the client ends of
// the sockets included.
class NobodyElse final : public Authority {
 public:
  std::optional<std::string> refusal(const Peer&, std::string_view) override { return "no"; }
};

// A field of /proc/self/status ("Threads", "VmRSS"), as a number.
long statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The colon ties the match to the whole field name; stol then skips the padding and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void BM_StatusBesideIdleConnections(benchmark::State& state) {
  std::string folder =
      (std::filesystem::temp_directory_path() / "tey-control-bench.XXXXXX").string();
  // mkdtemp writes the final name over the X's in folder itself, so dir may be built only after
  // this call.
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("cannot make a folder");
    return;
  }
  const std::filesystem::path dir(folder);
  ControlServer::Options options;
  options.path = (dir / "control").string();
  options.authority = std::make_shared<NobodyElse>();
  options.store = std::make_shared<FileBlockListStore>(dir / "list.plist");
  options.clock = std::make_shared<RealTimeSource>();
  // The bench's own connections are root's: room enough for all of them.
  options.limits.connectionsOfRoot = 1 << 16;
  const long threadsBefore = statusField("Threads");
  const long memoryBefore = statusField("VmRSS");
  auto started = ControlServer::start(options);
  if (!started) {
    state.SkipWithError(started.failure().text().c_str());
    return;
  }
  auto server = std::move(started).value();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated.
  std::strncpy(address.sun_path, options.path.c_str(), sizeof(address.sun_path) - 1);
  std::vector<int> idle;
  for (int i = 0; i < state.range(0); ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      state.SkipWithError("cannot connect");
      return;
    }
    const std::string line = controlRequestLine({Verb::events, {}, std::nullopt, false});
    char reply[256];
    // Waiting for the first reply bytes means the server has answered this subscription before
    // timing starts; a closed connection, which reads as 0, counts as failure.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 ||
        ::recv(fd, reply, sizeof(reply), 0) <= 0) {
      state.SkipWithError("cannot subscribe");
      return;
    }
    idle.push_back(fd);
  }
  for (auto _ : state) {
    auto answer = askFilter(options.path, {Verb::status, {}, std::nullopt, false});
    benchmark::DoNotOptimize(answer);
  }
  // Read while the idle connections are still open, since closing them could release what is being
  // counted.
  state.counters["serverThreads"] = static_cast<double>(statusField("Threads") - threadsBefore);
  // The server's fixed cost is shared out too: growth of 8192 kB over 2048 connections reads as 4.
  state.counters["kBPerIdle"] = state.range(0) == 0
                                    ? 0.0
                                    : static_cast<double>(statusField("VmRSS") - memoryBefore) /
                                          static_cast<double>(state.range(0));
  for (const int fd : idle) ::close(fd);
  server->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusBesideIdleConnections)->Arg(0)->Arg(256)->Arg(2048)->MinTime(1.0);

}  // namespace
}  // namespace tey

BENCHMARK_MAIN();
