// Each figure sits beside a floor measured in the same binary; compare them as ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>

#include "common/guarded.h"
#include "common/testing/allocation_counter.h"
#include "destination/local_destination.h"
#include "ownership/app_bundle_path.h"
#include "ownership/app_owner_resolver.h"
#include "ownership/process_path.h"
#include "ownership/signing_identifiers.h"
#include "platform/linux/identity/linux_process_layer.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"

namespace tey {
namespace {

constexpr const char* kExec = "/Applications/Example Editor.app/Contents/MacOS/Example Editor";
constexpr const char* kBundle = "/Applications/Example Editor.app";
constexpr const char* kIdentifier = "com.example.editor";

// Answers every Info.plist with one identifier, so no disk is involved.
class FixedInfoPlist final : public InfoPlistReader {
 public:
  std::optional<PlistDictionary> readDictionary(const std::string&) const override {
    PlistDictionary d;
    d.entries.emplace_back("CFBundleIdentifier", kIdentifier);
    return d;
  }
};

// pid 501 runs kExec.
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

// ---- ownership --------------------------------------------------------------------------------

void BM_ResolverHit(benchmark::State& state) {
  AppOwnerResolver resolver(std::make_shared<FixedInfoPlist>());
  resolver.bundleIdentifier(kBundle);
  for (auto _ : state) benchmark::DoNotOptimize(resolver.bundleIdentifier(kBundle));
}
BENCHMARK(BM_ResolverHit);

// A window of a watched flow whose Info.plist gives nothing: the signing identifier is found
// again by its token.
void BM_SigningIdentifierHit(benchmark::State& state) {
  struct Signed final : ProcessLayer {
    std::int32_t auditTokenToPid(const AuditToken& token) const override {
      return static_cast<std::int32_t>(token.val[5]);
    }
    int procPidPath(std::int32_t, char*, std::uint32_t) const override { return -1; }
    std::optional<std::string> signingIdentifier(const AuditToken&) const override {
      return std::string(kIdentifier);
    }
  } processes;
  SigningIdentifiers signers;
  AuditToken token = auditTokenForPid(501);
  token.val[7] = 77;  // the pid's version, as a kernel's token carries one
  std::string out;
  signers.identifierInto(processes, token, out);
  for (auto _ : state) benchmark::DoNotOptimize(signers.identifierInto(processes, token, out));
}
BENCHMARK(BM_SigningIdentifierHit);

void BM_Floor_HashLookupUnderMutex(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, std::string> map{{kBundle, kIdentifier}};
  const std::string_view key = kBundle;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(map.find(std::string(key)) != map.end());
  }
}
BENCHMARK(BM_Floor_HashLookupUnderMutex);

void BM_AppBundlePath(benchmark::State& state) {
  std::string out;
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(appBundlePathInto(kExec, out));
    ++n;
  }
  state.SetItemsProcessed(n);
}
// Two threads of work that shares nothing: what this machine's two cores give at best.
BENCHMARK(BM_AppBundlePath)->Threads(1)->Threads(2)->UseRealTime();

void BM_ProcessPathLive(benchmark::State& state) {
  LinuxProcessLayer processes;
  std::string out;
  const auto pid = static_cast<std::int32_t>(::getpid());
  for (auto _ : state) benchmark::DoNotOptimize(processPathInto(processes, pid, out));
}
BENCHMARK(BM_ProcessPathLive);

void BM_Floor_ReadlinkSelfExe(benchmark::State& state) {
  char buffer[4096];
  char link[32];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", ::getpid());
  for (auto _ : state) benchmark::DoNotOptimize(::readlink(link, buffer, sizeof(buffer)));
}
BENCHMARK(BM_Floor_ReadlinkSelfExe);

// ---- destination ------------------------------------------------------------------------------

const char* const kHosts[] = {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946",
                              "www.example.com"};

void BM_IsLocalDestination(benchmark::State& state) {
  const std::string_view host = kHosts[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(host.data());
    benchmark::DoNotOptimize(isLocalDestination(host));
  }
  state.SetLabel(std::string(host));
}
BENCHMARK(BM_IsLocalDestination)->DenseRange(0, 2);

// The same two addresses as bytes, as a filter that reads them from packets has them.
void BM_IsLocalDestinationBytes(benchmark::State& state) {
  static const std::uint8_t kV4[] = {93, 184, 216, 34};
  static const std::uint8_t kV6[] = {0x26, 0x06, 0x28, 0x00, 0x02, 0x20, 0x00, 0x01,
                                     0x02, 0x48, 0x18, 0x93, 0x25, 0xc8, 0x19, 0x46};
  const bool v6 = state.range(0) == 1;
  const std::span<const std::uint8_t> address =
      v6 ? std::span<const std::uint8_t>(kV6) : std::span<const std::uint8_t>(kV4);
  const AddressFamily family = v6 ? AddressFamily::ipv6 : AddressFamily::ipv4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address.data());
    benchmark::DoNotOptimize(isLocalDestination(family, address));
  }
  state.SetLabel(kHosts[state.range(0)]);
}
BENCHMARK(BM_IsLocalDestinationBytes)->DenseRange(0, 1);

void BM_Floor_StringViewCompare(benchmark::State& state) {
  const std::string_view host = kHosts[state.range(0)];
  const std::string other(host);
  for (auto _ : state) {
    benchmark::DoNotOptimize(host.data());
    benchmark::DoNotOptimize(host == std::string_view(other));
  }
  state.SetLabel(std::string(host));
}
BENCHMARK(BM_Floor_StringViewCompare)->DenseRange(0, 2);

// ---- decisions --------------------------------------------------------------------------------

PlistDictionary vendorWith(int entries, bool includeEditor, double editorExpiry = 1.0) {
  PlistDictionary blocked;
  for (int i = 0; i < entries; ++i) {
    blocked.entries.emplace_back("com.vendor.application" + std::to_string(i), 4102444800.0);
  }
  if (includeEditor) blocked.entries.emplace_back(kIdentifier, editorExpiry);  // listed, expired
  PlistDictionary vendor;
  vendor.entries.emplace_back("blocked", std::move(blocked));
  return vendor;
}

struct Setup {
  std::shared_ptr<ConfigurationStore> host = std::make_shared<ConfigurationStore>();
  std::shared_ptr<FilterDataProvider> provider;
  FilterFlow flow;

  Setup(int entries, bool live) {
    host->setFilterConfiguration(vendorWith(entries, true));
    std::shared_ptr<const ProcessLayer> processes = std::make_shared<FixedProcesses>();
    std::int32_t pid = 501;
    if (live) {
      processes = std::make_shared<LinuxProcessLayer>();
      pid = static_cast<std::int32_t>(::getpid());
    }
    provider = FilterDataProvider::create({host, processes, std::make_shared<FixedInfoPlist>(),
                                           std::make_shared<RealTimeSource>(), nullptr});
    provider->startFilterWithCompletionHandler([](auto) {});
    flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
    flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{"93.184.216.34", 443};
  }
};

// With the live process layer the path is this benchmark's own, outside any bundle: the
// identified, not-blocked path needs a bundle, so the fixed layer is the decision's measure
// and the live one measures the chain up to the bundle lookup plus the real path call.
void BM_NewFlowVerdict(benchmark::State& state) {
  static Setup* setup = nullptr;
  if (state.thread_index() == 0) setup = new Setup(static_cast<int>(state.range(0)), false);
  std::size_t allocations = 0;
  std::size_t decisions = 0;
  for (auto _ : state) {
    allocations += testing::countAllocations(
        [&] { benchmark::DoNotOptimize(setup->provider->handleNewFlow(setup->flow)); });
    ++decisions;
  }
  state.counters["allocs/decision"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(decisions),
                         benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(static_cast<std::int64_t>(decisions));
  if (state.thread_index() == 0) {
    delete setup;
    setup = nullptr;
  }
}
BENCHMARK(BM_NewFlowVerdict)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void BM_DataVerdict(benchmark::State& state) {
  Setup setup(1000, false);
  std::size_t allocations = 0;
  std::size_t decisions = 0;
  for (auto _ : state) {
    allocations += testing::countAllocations([&] {
      benchmark::DoNotOptimize(setup.provider->handleInboundDataFromFlow(setup.flow, 0, {}));
    });
    ++decisions;
  }
  state.counters["allocs/decision"] =
      static_cast<double>(allocations) / static_cast<double>(decisions);
}
BENCHMARK(BM_DataVerdict);

// The same new flow asked of the judge directly, as a filter without audit tokens asks it: the
// owner by its pid, the destination by its address's bytes.
void BM_JudgeNewFlowByBytes(benchmark::State& state) {
  Setup setup(1000, false);
  Judge& judge = *setup.provider->judge();
  const std::optional<FlowOwner> owner = FlowOwner{.pid = 501};
  const Destination destination =
      Destination::ipv4(std::array<std::uint8_t, 4>{93, 184, 216, 34}, 443);
  std::size_t allocations = 0;
  std::size_t decisions = 0;
  for (auto _ : state) {
    allocations += testing::countAllocations(
        [&] { benchmark::DoNotOptimize(judge.newFlow(owner, destination)); });
    ++decisions;
  }
  state.counters["allocs/decision"] =
      static_cast<double>(allocations) / static_cast<double>(decisions);
}
BENCHMARK(BM_JudgeNewFlowByBytes);

// The irreducible work of that decision: two hash lookups with its keys, two lock/unlock pairs
// and one scan of the path.
void BM_Floor_NewFlowWork(benchmark::State& state) {
  std::mutex a;
  std::mutex b;
  std::unordered_map<std::string, std::string> owners{{kBundle, kIdentifier}};
  ExpiryMap expiry{{kIdentifier, 1.0}};
  const std::string path = kExec;
  for (auto _ : state) {
    std::size_t slashes = 0;
    for (const char c : path) slashes += c == '/';
    benchmark::DoNotOptimize(slashes);
    {
      std::lock_guard lock(a);
      benchmark::DoNotOptimize(owners.find(std::string_view(kBundle).data()));
    }
    {
      std::lock_guard lock(b);
      benchmark::DoNotOptimize(expiry.find(std::string_view(kIdentifier)));
    }
  }
}
BENCHMARK(BM_Floor_NewFlowWork);

void BM_NewFlowVerdictLiveProcess(benchmark::State& state) {
  Setup setup(1000, true);
  for (auto _ : state) benchmark::DoNotOptimize(setup.provider->handleNewFlow(setup.flow));
}
BENCHMARK(BM_NewFlowVerdictLiveProcess);

// How long a 100,000-entry reload holds the block-list lock (one comparison and one store),
// and the slowest decision measured beside a thread that keeps reloading.
void BM_ReloadLockHold100k(benchmark::State& state) {
  // What a reload does under the lock: test that the list it compared against (outside the
  // lock) is still the stored one, and store the new list. The comparison itself is timed
  // apart, as the work that no longer holds the lock.
  // The judge's own form: the list is an immutable snapshot, swapped whole.
  using Snapshot = std::shared_ptr<const FilterBlockList>;
  const auto a = std::make_shared<const FilterBlockList>(
      FilterBlockList::fromVendorConfiguration(vendorWith(100000, true)));
  // Same keys, one expiry apart: the comparison walks the whole list.
  const auto b = std::make_shared<const FilterBlockList>(
      FilterBlockList::fromVendorConfiguration(vendorWith(100000, true, 2.0)));
  Guarded<Snapshot> blocked(a);
  bool flip = false;
  for (auto _ : state) {
    const auto& fresh = flip ? a : b;
    flip = !flip;
    state.PauseTiming();
    const Snapshot seen = blocked.with([](const Snapshot& l) { return l; });
    state.ResumeTiming();
    blocked.with([&](Snapshot& current) {
      if (current == seen) current = fresh;
    });
  }
}
BENCHMARK(BM_ReloadLockHold100k);

void BM_BlockListCompare100k(benchmark::State& state) {
  const auto a = FilterBlockList::fromVendorConfiguration(vendorWith(100000, true));
  const auto b = FilterBlockList::fromVendorConfiguration(vendorWith(100000, true, 2.0));
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_BlockListCompare100k)->Unit(benchmark::kMillisecond);

void BM_SlowestDecisionBesideReloads100k(benchmark::State& state) {
  Setup setup(100000, false);
  const auto other = vendorWith(100000, true, 2.0);
  const auto same = vendorWith(100000, true);
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (bool flip = false; !done; flip = !flip)
      setup.host->changeConfiguration(flip ? other : same);
  });
  double slowest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(setup.provider->handleNewFlow(setup.flow));
    slowest = std::max(
        slowest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  done = true;
  reloader.join();
  state.counters["slowest_us"] = slowest;
}
BENCHMARK(BM_SlowestDecisionBesideReloads100k)->Iterations(200000);

}  // namespace
}  // namespace tey

BENCHMARK_MAIN();
