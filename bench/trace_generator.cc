// Writes a replay trace: flows and data windows of many apps, a block list of many entries,
// and periodic configuration changes. Usage: trace_generator EVENTS [APPS] [LISTED]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const long events = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int apps = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int listed = argc > 3 ? std::atoi(argv[3]) : 1000;
  const double start = 1800000000.0;
  std::mt19937 random(42);
  long written = 0;
  std::vector<bool> blocked(static_cast<std::size_t>(apps), false);
  // Mirrors the filter's verdicts, so that data only follows flows the host still watches.
  const auto config = [&](int generation) {
    std::fill(blocked.begin(), blocked.end(), false);
    // Half of the apps are named in the list; which half changes with each generation.
    std::string line =
        "{\"at\": " + std::to_string(start + written * 0.001) + ", \"config\": {\"blocked\": {";
    for (int i = 0; i < listed; ++i) {
      const int app = (i * 2 + generation) % apps;
      if (i) line += ", ";
      const double until = (i % 2) ? start + 1e6 : start - 1;
      if (i % 2) blocked[static_cast<std::size_t>(app)] = true;
      line += "\"com.example.app" + std::to_string(app) + "\": " + std::to_string(until);
    }
    line += "}}}\n";
    std::fputs(line.c_str(), stdout);
    ++written;
  };
  for (int i = 0; i < apps && written < events; ++i) {
    std::printf(
        "{\"process\": {\"pid\": %d, \"path\": "
        "\"/Applications/App%d.app/Contents/MacOS/App%d\"}}\n",
        1000 + i, i, i);
    ++written;
  }
  config(0);
  long nextFlow = 1;
  // Open flows: each gets a few data windows, then closes.
  struct Open {
    long id;
    int app;
    int windows;
  };
  std::vector<Open> open;
  int generation = 1;
  while (written < events) {
    if (written % 100000 == 0) config(generation++);
    // A flow takes five events (four windows, a close): one new flow in six keeps the open set
    // steady.
    if (open.size() < 256 || random() % 6 == 0) {
      const int app = static_cast<int>(random() % apps);
      std::printf("{\"flow\": %ld, \"pid\": %d, \"host\": \"93.184.%d.%d\"}\n", nextFlow,
                  1000 + app, app % 256, static_cast<int>(random() % 256));
      if (!blocked[static_cast<std::size_t>(app)]) open.push_back({nextFlow, app, 0});
      ++nextFlow;
    } else {
      const std::size_t pick = random() % open.size();
      auto& flow = open[pick];
      if (flow.windows < 4) {
        std::printf("{\"data\": %ld, \"direction\": \"%s\", \"offset\": %d, \"bytes\": 131072}\n",
                    flow.id, random() % 2 ? "inbound" : "outbound", flow.windows * 131072);
        ++flow.windows;
        if (blocked[static_cast<std::size_t>(flow.app)]) {  // dropped: the host forgets it
          open[pick] = open.back();
          open.pop_back();
        }
      } else {
        std::printf("{\"close\": %ld}\n", flow.id);
        open[pick] = open.back();
        open.pop_back();
      }
    }
    ++written;
  }
}
