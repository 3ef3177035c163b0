/*
 * Reduces per-day figures to one row for each application and user, then writes the rows out for
 * people or programs. usageRows() filters and sums a batch, mergeUsageRows() folds further rows
 * into such a list, and both finish in sortRows(). The two writers print rows in the order they
 * get them. They take the query only to name the span, and in an empty table's message the
 * application; they filter nothing themselves.
 */
#include "usage/usage_report.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace tey {

namespace {

// Ties in time go to the larger sum of bytes both ways, then to name and uid. With one row per
// application and user the order is then complete, so equal figures print alike each time although
// std::sort is not stable.
void sortRows(std::vector<UsageRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const UsageRow& a, const UsageRow& b) {
    if (a.figures.seconds != b.figures.seconds) return a.figures.seconds > b.figures.seconds;
    const auto bytesA = a.figures.bytesIn + a.figures.bytesOut;
    const auto bytesB = b.figures.bytesIn + b.figures.bytesOut;
    if (bytesA != bytesB) return bytesA > bytesB;
    if (a.app != b.app) return a.app < b.app;
    return a.uid < b.uid;
  });
}

}  // namespace

// The day is left out of the map's key, which is what joins the days: 5 s on day 10 and 5 s on day
// 11 become one row of 10 s.
std::vector<UsageRow> usageRows(const UsageBatch& days, const UsageQuery& query) {
  std::map<std::pair<std::string, std::uint32_t>, UsageFigures> summed;
  for (const auto& [key, figures] : days) {
    if (key.day < query.first || key.day > query.last) continue;
    if (query.uid && key.uid != *query.uid) continue;
    if (query.app && key.app != *query.app) continue;
    summed[{key.app, key.uid}] += figures;
  }
  std::vector<UsageRow> rows;
  rows.reserve(summed.size());
  for (auto& [key, figures] : summed) rows.push_back({key.first, key.second, figures});
  sortRows(rows);
  return rows;
}

// The index holds positions rather than pointers, because push_back may move the rows. A new row
// is entered in it too, so a second one with the same key in more is added to the first. The
// positions hold only until the sort.
void mergeUsageRows(std::vector<UsageRow>& rows, const std::vector<UsageRow>& more) {
  std::map<std::pair<std::string, std::uint32_t>, std::size_t> at;
  for (std::size_t i = 0; i < rows.size(); ++i) at[{rows[i].app, rows[i].uid}] = i;
  for (const auto& row : more) {
    const auto found = at.find({row.app, row.uid});
    if (found == at.end()) {
      at[{row.app, row.uid}] = rows.size();
      rows.push_back(row);
    } else {
      rows[found->second].figures += row.figures;
    }
  }
  sortRows(rows);
}

// Rounds down to the smaller unit shown and never splits hours into days: 90061 s is 25 h and 61
// s, printed as 25h 01m.
std::string networkTimeText(std::uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof(text), "%lluh %02llum",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60));
  } else if (seconds >= 60) {
    std::snprintf(text, sizeof(text), "%llum %02llus",
                  static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof(text), "%llus", static_cast<unsigned long long>(seconds));
  }
  return text;
}

std::string byteText(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
  if (bytes < 1000) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // From 999.95 on, %.1f would print 1000.0, so the next unit is taken: 999960 becomes 999.96,
  // then 0.99996, printed as 1.0 MB. The value is at least 1000 here, so the loop runs at least
  // once and unit ends at 0 or above; the limit of 4 keeps it within kUnits.
  while (value >= 999.95 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string usageTable(const std::vector<UsageRow>& rows, const UsageQuery& query,
                       const std::function<std::string(std::uint32_t)>& userName) {
  std::ostringstream out;
  const std::string span = query.first == query.last
                               ? dayText(query.first)
                               : dayText(query.first) + " to " + dayText(query.last);
  if (rows.empty()) {
    out << "No network use counted " << (query.first == query.last ? "on " : "from ") << span
        << (query.app ? " for " + *query.app : "") << ".\n";
    return out.str();
  }
  bool severalUsers = false;
  // Comparing with the first row is enough to tell whether users differ; the user column is
  // printed only then. The early return above ensures there is a first row.
  for (const auto& row : rows) severalUsers |= row.uid != rows.front().uid;
  const auto user = [&](std::uint32_t uid) {
    return userName ? userName(uid) : std::to_string(uid);
  };
  std::size_t idWidth = std::string_view("APPLICATION").size();
  std::size_t userWidth = std::string_view("USER").size();
  for (const auto& row : rows) {
    idWidth = std::max(idWidth, row.app.size());
    if (severalUsers) userWidth = std::max(userWidth, user(row.uid).size());
  }
  const auto pad = [](std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
  };
  const auto right = [](std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
  };
  out << "Network time " << (query.first == query.last ? "on " : "from ") << span << "\n";
  const auto line = [&](const std::string& id, const std::string& who, const std::string& time,
                        const std::string& in, const std::string& outBytes,
                        const std::string& connections, const std::string& refused) {
    out << pad(id, idWidth) << "  ";
    if (severalUsers) out << pad(who, userWidth) << "  ";
    out << right(time, 8) << "  " << right(in, 9) << "  " << right(outBytes, 9) << "  "
        << right(connections, 11) << "  " << right(refused, 7) << "\n";
  };
  line("APPLICATION", "USER", "TIME", "DOWN", "UP", "CONNECTIONS", "REFUSED");
  UsageFigures total;
  for (const auto& row : rows) {
    total += row.figures;
    line(row.app, user(row.uid), networkTimeText(row.figures.seconds),
         byteText(row.figures.bytesIn), byteText(row.figures.bytesOut),
         std::to_string(row.figures.connections), std::to_string(row.figures.refused));
  }
  if (rows.size() > 1) {
    // Seconds of two applications may overlap: the total is of each one's own time.
    line("total", "", networkTimeText(total.seconds), byteText(total.bytesIn),
         byteText(total.bytesOut), std::to_string(total.connections),
         std::to_string(total.refused));
  }
  return out.str();
}

std::string usageJson(const std::vector<UsageRow>& rows, const UsageQuery& query) {
  // Starts as an array so that no rows give [] and not null; the ordered type keeps the keys as
  // written here instead of sorting them.
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    apps.push_back({{"id", row.app},
                    {"uid", row.uid},
                    {"seconds", row.figures.seconds},
                    {"bytesIn", row.figures.bytesIn},
                    {"bytesOut", row.figures.bytesOut},
                    {"connections", row.figures.connections},
                    {"refused", row.figures.refused}});
  }
  nlohmann::ordered_json out = {
      {"from", dayText(query.first)}, {"to", dayText(query.last)}, {"applications", apps}};
  return out.dump() + "\n";
}

}  // namespace tey
