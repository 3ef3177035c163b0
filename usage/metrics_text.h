// The filter's state for many machines, in the text format the Prometheus node exporter's
// textfile collector reads: up and enforcing, on which path, the policy's hash and age, the
// blocks in force by kind, and today's refusals and network time per application.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "usage/usage_report.h"

namespace tey {

struct FilterMetrics {
  bool up = true;  // false: the filter stopped (the last file it writes)
  bool enforcing = false;
  std::string path;                       // "kernel" (its eBPF program) or "queue"
  std::optional<std::string> policyHash;  // of the administrator's policy's blocks; none: none
  double policyAgeSeconds = 0;            // since this filter saw the policy change
  std::map<std::string, std::uint64_t> blocks;  // by kind: everyone, users, policy, locked
  std::vector<UsageRow> today;                  // by application, every user's together
};

std::string metricsText(const FilterMetrics& metrics);

// A stable hash of text (64-bit FNV-1a), as 16 hex digits.
std::string contentHash(std::string_view text);

}  // namespace tey
