// How the host prints what the filter decided: one line per answer, as text for people or as
// JSON for programs. Every value from outside is escaped, so no line can be split or forged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "common/json_line.h"
#include "judge/filter_log.h"
#include "provider/verdict.h"

namespace tey {

// {"decidedBy": ..., "host": ..., "pid": ..., "path": ..., "bundlePath": ...,
//  "bundleIdentifier": ..., "blockedUntil": ...}, null where the chain found nothing.
nlohmann::ordered_json explanationJson(DecidedBy step, const Explanation& why);
// [{"id": ..., "source": ...}, ...]
nlohmann::ordered_json appIdsJson(const std::vector<AppId>& ids);
// "[step] host=... pid=... path=... bundle=... id=... until=...", values escaped.
std::string explanationText(DecidedBy step, const Explanation& why);

// The answers of a trace replay, one line each, kept until flush(): the replay flushes whenever
// it waits for more input, so a person typing events sees each answer at once and a file is
// answered in large writes. Not thread-safe.
class AnswerWriter {
 public:
  AnswerWriter(std::ostream& out, bool json, bool explain)
      : out_(out), json_(json), explain_(explain) {}

  void newFlow(std::size_t line, std::int64_t flow, const Decision<NewFlowVerdict>& decision,
               const Explanation& why);
  void data(std::size_t line, std::int64_t flow, bool inbound,
            const Decision<DataVerdict>& decision, const Explanation& why);
  void log(std::size_t line, LogLevel level, std::string_view subsystem, std::string_view category,
           std::string_view message);
  void flush() { out_.flush(); }

 private:
  void textLine(std::size_t line, std::int64_t flow, const char* event, const char* verdict,
                const std::string& detail, DecidedBy step, const Explanation& why);
  void emit(const std::string& line);
  // The JSON line of an answer without an explanation, written straight into line_: the same
  // text the JSON library writes, without its tree.
  struct PlainField {
    const char* key;
    const char* text = nullptr;  // a text value, or else
    std::uint64_t number = 0;    // a number, or
    int flag = -1;               // a boolean (0, 1)
  };
  void emitPlain(std::size_t line, std::int64_t flow, const char* event,
                 std::initializer_list<PlainField> fields);

  std::ostream& out_;
  std::string line_;  // reused for every answer
  const bool json_;
  const bool explain_;
};

}  // namespace tey
