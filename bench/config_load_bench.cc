// Loading a large block list: the configuration file's bytes to a FilterBlockList, beside the
// property-list library's own parse of the same bytes. Time and memory; compare as ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <plist/plist.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "blocklist/filter_block_list.h"
#include "common/plist_reader.h"

namespace tey {
namespace {

std::string configWith(std::int64_t entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>blocked</key>\n<dict>\n";
  xml.reserve(static_cast<std::size_t>(entries) * 52 + 200);
  char line[96];
  for (std::int64_t i = 0; i < entries; ++i) {
    std::snprintf(line, sizeof(line), "<key>app%07lld</key><integer>4102444800</integer>\n",
                  static_cast<long long>(i));
    xml += line;
  }
  return xml + "</dict>\n</dict>\n</plist>\n";
}

const std::string& cached(std::int64_t entries) {
  static std::string text;
  static std::int64_t made = -1;
  if (made != entries) {
    text = configWith(entries);
    made = entries;
  }
  return text;
}

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Peak resident memory above what was resident before f ran, in MiB.
template <class F>
double peakMiB(F&& f) {
  ::malloc_trim(0);  // memory freed earlier goes back, so that growth shows as growth
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
  const long before = statusKiB("VmRSS:");
  f();
  return static_cast<double>(statusKiB("VmHWM:") - before) / 1024.0;
}

void BM_LoadBlockList(benchmark::State& state) {
  const std::string& xml = cached(state.range(0));
  double peak = 0;
  for (auto _ : state) {
    peak = peakMiB([&] {
      auto value = parsePropertyList(xml);
      auto list = FilterBlockList::fromVendorConfiguration(*value->as<PlistDictionary>());
      if (list.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("count");
      benchmark::DoNotOptimize(list);
    });
  }
  state.counters["peak_MiB"] = peak;
  state.counters["file_MiB"] = static_cast<double>(xml.size()) / (1 << 20);
}
BENCHMARK(BM_LoadBlockList)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Floor_LibplistParse(benchmark::State& state) {
  const std::string& xml = cached(state.range(0));
  double peak = 0;
  for (auto _ : state) {
    peak = peakMiB([&] {
      plist_t root = nullptr;
      plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
      if (root == nullptr) state.SkipWithError("libplist refused the file");
      plist_free(root);
    });
  }
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_Floor_LibplistParse)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace tey
