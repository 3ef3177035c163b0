// Trace lines are outside input: whatever their bytes, each is answered or refused, and the
// filter behind them never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/linux/replay/trace_event.h"
#include "platform/linux/replay/trace_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Each line alone through the parser, then all of them through a replay.
  std::istringstream lines(text);
  // The shortcut for common lines answers exactly as the full reader.
  for (std::string line; std::getline(lines, line);) {
    if (tey::parseTraceLine(line, size % 2 == 0) != tey::parseTraceLineFully(line, size % 2 == 0)) {
      std::abort();
    }
  }
  tey::ReplayOptions options;
  options.root = TEY_EXAMPLE_ROOT;
  options.explain = true;
  options.jsonOutput = size % 3 == 0;
  std::ostringstream out;
  std::ostringstream err;
  tey::TraceSession session(options, out, err);
  session.start();
  std::istringstream in(text);
  session.run(in);
  session.stop();
  return 0;
}
