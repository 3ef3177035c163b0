/*
 * Tries the quick scanner on a trace line first and hands the line to the full JSON reader
 * whenever the scanner gives no event.
 */
#include "platform/linux/replay/trace_event.h"

#include <new>
#include <utility>

#include "platform/linux/replay/trace_line_scanner.h"

namespace tey {

Expected<TraceEvent> parseTraceLine(std::string_view line, bool osAtLeast15) {
  try {
    if (auto event = scanCommonTraceLine(line, osAtLeast15)) return std::move(*event);
  } catch (const std::bad_alloc&) {
    return Failure{"too large to hold in memory", 0};
  }
  return parseTraceLineFully(line, osAtLeast15);
}

}  // namespace tey
