// The Network Extension's verdict values, with their byte counts, made from the judge's
// verdicts; the host turns them into its verdict objects.
#pragma once

#include <cstdint>

#include "judge/judgement.h"

namespace tey {

// Every window and peek of a watched flow.
inline constexpr std::uint32_t kWindowBytes = 128 * 1024;

struct NewFlowVerdict {
  enum class Kind { allow, drop, filterData };
  Kind kind = Kind::allow;
  bool filterInbound = false;
  std::uint32_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::uint32_t peekOutboundBytes = 0;

  static NewFlowVerdict allow() { return {Kind::allow}; }
  static NewFlowVerdict drop() { return {Kind::drop}; }
  static NewFlowVerdict filterData() {
    return {Kind::filterData, true, kWindowBytes, true, kWindowBytes};
  }
  bool operator==(const NewFlowVerdict&) const = default;
};

struct DataVerdict {
  enum class Kind { drop, passAndPeek };
  Kind kind = Kind::passAndPeek;
  std::uint32_t passBytes = 0;
  std::uint32_t peekBytes = 0;

  static DataVerdict drop() { return {Kind::drop}; }
  static DataVerdict passAndPeek() { return {Kind::passAndPeek, kWindowBytes, kWindowBytes}; }
  bool operator==(const DataVerdict&) const = default;
};

template <class Verdict>
struct Decision {
  Verdict verdict;
  DecidedBy decidedBy;
};

}  // namespace tey
