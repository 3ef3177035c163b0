// The live filter's decision of a new connection's first packet, through the decision core with
// the kernel's doors faked: the socket found, its holder judged, the verdict and the kernel's
// repetition of it written. No system call is made; compare with the judge's own figure
// (BM_JudgeNewFlowByBytes) as a ratio.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/time_source.h"
#include "platform/linux/live/core/decision_core.h"
#include "platform/linux/live/core/testing/fake_kernel.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"

namespace tey {
namespace {

constexpr const char* kExec = "/Applications/Example Editor.app/Contents/MacOS/Example Editor";
constexpr const char* kIdentifier = "com.example.editor";
constexpr pid_t kHolder = 501;

class FixedInfoPlist final : public InfoPlistReader {
 public:
  std::optional<PlistDictionary> readDictionary(const std::string&) const override {
    PlistDictionary d;
    d.entries.emplace_back("CFBundleIdentifier", kIdentifier);
    return d;
  }
};

// Every pid runs kExec.
class FixedProcesses final : public ProcessLayer {
 public:
  std::int32_t auditTokenToPid(const AuditToken& token) const override {
    return static_cast<std::int32_t>(token.val[5]);
  }
  int procPidPath(std::int32_t, char* buffer, std::uint32_t size) const override {
    const std::size_t n = std::min<std::size_t>(std::strlen(kExec), size);
    std::memcpy(buffer, kExec, n);
    return static_cast<int>(n);
  }
};

// Arg 0: the holder's application is watched; 1: it is blocked, and the socket's maker, so
// the socket is cut and the kernel told to refuse the maker until the block's end.
void BM_LiveCoreNewFlow(benchmark::State& state) {
  const bool blocked = state.range(0) == 1;
  auto host = std::make_shared<ConfigurationStore>();
  PlistDictionary list;
  for (int i = 0; i < 1000; ++i) {
    list.entries.emplace_back("com.vendor.application" + std::to_string(i), 4102444800.0);
  }
  if (blocked) list.entries.emplace_back(kIdentifier, 4102444800.0);
  PlistDictionary vendor;
  vendor.entries.emplace_back("blocked", std::move(list));
  host->setFilterConfiguration(std::move(vendor));
  auto provider = FilterDataProvider::create({host, std::make_shared<FixedProcesses>(),
                                              std::make_shared<FixedInfoPlist>(),
                                              std::make_shared<RealTimeSource>(), nullptr});
  provider->startFilterWithCompletionHandler([](auto) {});

  testing::FakeSocketHolders sockets;
  testing::FakePacketVerdicts verdicts;
  testing::FakeSocketCutter cutter;
  testing::FakeKernelVerdicts kernel;
  DecisionCore core(
      {sockets, verdicts, cutter, &kernel}, [](pid_t) { return std::string(kExec); }, false,
      [](const LiveDecision&) {});
  core.attach(provider->judge());

  QueuedPacket packet;
  packet.headers.ends.family = AF_INET;
  packet.headers.ends.protocol = IPPROTO_TCP;
  packet.headers.ends.localAddress = {198, 18, 0, 2};
  packet.headers.ends.localPort = 40000;
  packet.headers.ends.remoteAddress = {93, 184, 216, 34};
  packet.headers.ends.remotePort = 443;
  packet.headers.transport = PacketHeaders::Transport::tcp;
  packet.headers.opensConnection = true;  // a new connection on the same ends each time
  const SocketIdentity socket{7, {7, 0}, 1000};
  sockets.addSocket(packet.key(), socket, {kHolder},
                    blocked ? std::optional<pid_t>(kHolder) : std::nullopt);
  std::uint32_t id = 0;
  for (auto _ : state) {
    packet.id = ++id;
    core.handlePacket(packet);
    verdicts.flush();
    verdicts.sent.clear();
    cutter.destroyed.clear();
    cutter.forgottenEnds.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveCoreNewFlow)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tey

BENCHMARK_MAIN();
