// The usage ledger's answers on a full store: `usage --week` (and --days 90) over 90 days of
// 1,000 applications for one user, read from SQLite and made into the table the command shows.
// Goal: under 100 ms. And what writing one ten-second batch of 1,000 applications costs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/usage/usage_store.h"
#include "usage/usage_report.h"

namespace {

using namespace tey;

constexpr int kApps = 1000;
constexpr int kDays = 90;
constexpr LocalDay kToday = 20821;

std::string appName(int i) { return "org.example.Application" + std::to_string(i); }

// A store in a folder of its own, with 90 days of 1,000 applications, made once.
const std::string& fullStore() {
  static const std::string path = [] {
    const auto folder =
        std::filesystem::temp_directory_path() / ("tey-usage-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "usage.sqlite").string();
    auto store = std::get<0>(UsageStore::open(file, {}));
    for (int day = 0; day < kDays; ++day) {
      UsageBatch batch;
      for (int app = 0; app < kApps; ++app) {
        const std::uint64_t seconds = 1 + (app * 7919 + day * 104729) % 3600;
        batch[{appName(app), 1000, kToday - day}] = {seconds, seconds * 50'000, seconds * 900,
                                                     seconds / 10,
                                                     static_cast<std::uint64_t>(app % 3)};
      }
      if (store->add(batch)) std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); });
    return file;
  }();
  return path;
}

void BM_UsageWeekOf1000AppsOver90Days(benchmark::State& state) {
  auto store = std::get<0>(UsageStore::open(fullStore(), {}));
  const UsageQuery query{kToday - static_cast<LocalDay>(state.range(0)) + 1, kToday, 1000u, {}};
  std::size_t lines = 0;
  for (auto _ : state) {
    auto rows = std::get<0>(store->rows(query));
    const auto table = usageTable(rows, query, {});
    lines = rows.size();
    benchmark::DoNotOptimize(table.data());
  }
  state.counters["applications"] = static_cast<double>(lines);
}
BENCHMARK(BM_UsageWeekOf1000AppsOver90Days)->Arg(7)->Arg(90)->Unit(benchmark::kMillisecond);

// The same, with the open of the file each time, as a fresh filter answers its first request.
void BM_UsageWeekFromAFreshOpen(benchmark::State& state) {
  fullStore();
  const UsageQuery query{kToday - 6, kToday, 1000u, {}};
  for (auto _ : state) {
    auto store = std::get<0>(UsageStore::open(fullStore(), {}));
    auto rows = std::get<0>(store->rows(query));
    benchmark::DoNotOptimize(usageJson(rows, query).data());
  }
}
BENCHMARK(BM_UsageWeekFromAFreshOpen)->Unit(benchmark::kMillisecond);

void BM_UsageWriteOfABatchOf1000Apps(benchmark::State& state) {
  auto store = std::get<0>(UsageStore::open(fullStore(), {}));
  UsageBatch batch;
  for (int app = 0; app < kApps; ++app) batch[{appName(app), 1000, kToday}] = {10, 1000, 10, 1, 0};
  for (auto _ : state) {
    if (store->add(batch)) std::abort();
  }
}
BENCHMARK(BM_UsageWriteOfABatchOf1000Apps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
