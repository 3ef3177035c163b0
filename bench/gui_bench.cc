// The window's costs on Qt's offscreen platform, with real desktop files and the real command:
// the first window with its list filled, a keystroke in the search, the model's search alone,
// resident memory, and the CPU the window takes while idle, shown and hidden.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/gui/main_window.h"
#include "presentation/face_model.h"

namespace {

// A data folder of the benchmark's, removed after it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tey-gui-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// n applications' desktop files, each with a theme icon, in a data folder of their own.
void installApplications(const TempDir& dir, int n) {
  const auto folder = dir.path() / "share/applications";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < n; ++i) {
    const auto id = "org.example.App" + std::to_string(i);
    std::ofstream(folder / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=Application number " << i
        << "\nIcon=" << (i % 2 ? "web-browser" : "utilities-terminal") << "\nExec=/bin/true\n";
  }
  const auto share = (dir.path() / "share").string();
  ::setenv("XDG_DATA_DIRS", share.c_str(), 1);
  ::setenv("XDG_DATA_HOME", share.c_str(), 1);
}

template <typename Condition>
void waitFor(Condition condition) {
  while (!condition()) QTest::qWait(1);
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Nothing listens here: the window shows its banner, as on a machine where the filter is off.
const std::string kNoFilter = "/nonexistent/tey-bench-control";

// From the window's construction to its list of installed applications drawn.
void BM_FirstWindowShown(benchmark::State& state) {
  TempDir dir;
  installApplications(dir, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tey::MainWindow window(tey::WindowOptions{kNoFilter, {}, nullptr, true, false, {}});
    window.show();
    auto* list = window.findChild<QListView*>(QStringLiteral("applications"));
    waitFor([&] { return list->model()->rowCount() == state.range(0); });
    QApplication::processEvents();  // the first paint, icons of the visible rows with it
  }
  state.counters["rss_mb"] = residentMegabytes();
}
BENCHMARK(BM_FirstWindowShown)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// One keystroke in the search field: the model's search and the list redrawn.
void BM_SearchKeystroke(benchmark::State& state) {
  TempDir dir;
  installApplications(dir, static_cast<int>(state.range(0)));
  tey::MainWindow window(tey::WindowOptions{kNoFilter, {}, nullptr, true, false, {}});
  window.show();
  auto* list = window.findChild<QListView*>(QStringLiteral("applications"));
  waitFor([&] { return list->model()->rowCount() == state.range(0); });
  auto* search = window.findChild<QLineEdit*>(QStringLiteral("search"));
  const char* keys = "number 1";
  std::size_t at = 0;
  for (auto _ : state) {
    if (keys[at] == 0) {
      search->clear();
      at = 0;
    }
    QTest::keyClick(search, keys[at++]);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_SearchKeystroke)->Arg(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The model alone, the worst case: a slip that matches nothing and asks for suggestions.
void BM_ModelSearch(benchmark::State& state) {
  tey::FaceModel model(tey::CommandPlatform::linux);
  std::vector<tey::AppRow> apps;
  for (int i = 0; i < state.range(0); ++i) {
    apps.push_back({"org.example.App" + std::to_string(i),
                    "Application number " + std::to_string(i), "web-browser"});
  }
  model.setApplications(std::move(apps));
  const bool slip = state.range(1) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(model.search(slip ? "org.exampel.Ap99" : "ber 19"));
}
BENCHMARK(BM_ModelSearch)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMicrosecond);

// The CPU the window takes over two seconds of its event loop, shown (the countdown) or hidden.
void BM_IdleCpu(benchmark::State& state) {
  TempDir dir;
  installApplications(dir, 300);
  const bool shown = state.range(0) != 0;
  tey::MainWindow window(tey::WindowOptions{kNoFilter, {}, nullptr, true, false, {}});
  window.show();
  auto* list = window.findChild<QListView*>(QStringLiteral("applications"));
  waitFor([&] { return list->model()->rowCount() == 300 && window.pendingCommands() == 0; });
  if (!shown) window.hide();
  double percent = 0;
  for (auto _ : state) {
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    QEventLoop loop;
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    percent = 100 * (processCpuSeconds() - cpu) / wall;
  }
  state.counters["cpu_percent"] = percent;
}
BENCHMARK(BM_IdleCpu)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
