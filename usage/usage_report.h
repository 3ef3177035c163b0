// What `usage` answers: the applications by network time over a span of local days, with
// their bytes and refusals, as a table for a person or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "usage/usage_ledger.h"

namespace tey {

// Which figures a request asks for: the days from first to last, both counted; one user's, or
// every user's (none); one application's, or all (none).
struct UsageQuery {
  LocalDay first = 0;
  LocalDay last = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::string> app;
  bool operator==(const UsageQuery&) const = default;
};

// One application's figures over the span, for one user.
struct UsageRow {
  std::string app;
  std::uint32_t uid = 0;
  UsageFigures figures;
  bool operator==(const UsageRow&) const = default;
};

// Rows summed by application and user, out of the day figures that match the query; most
// network time first, then by name.
std::vector<UsageRow> usageRows(const UsageBatch& days, const UsageQuery& query);
// Adds rows into rows, summing those of one application and user, and sorts them.
void mergeUsageRows(std::vector<UsageRow>& rows, const std::vector<UsageRow>& more);

// "1h 02m", "4m 05s", "12s".
std::string networkTimeText(std::uint64_t seconds);
// "12.3 MB", "512 B": decimal units, as network tools show them.
std::string byteText(std::uint64_t bytes);

// The table: one line per application (with its user when showing several), and a total.
// userName: how a uid is shown.
std::string usageTable(const std::vector<UsageRow>& rows, const UsageQuery& query,
                       const std::function<std::string(std::uint32_t)>& userName);
// {"from":"2027-01-01","to":"2027-01-03","applications":[{"id":...,"uid":...,"seconds":...,
//  "bytesIn":...,"bytesOut":...,"connections":...,"refused":...}]}
std::string usageJson(const std::vector<UsageRow>& rows, const UsageQuery& query);

}  // namespace tey
