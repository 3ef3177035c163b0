/*
 * Renders a snapshot of the filter's state in the Prometheus text format, one gauge family after
 * another: a header from family(), then its samples, with free text passed through labelValue(). A
 * stopped filter yields the first two families only. The hash function stands apart and gives a
 * fixed-width hex string.
 */
#include "usage/metrics_text.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace tey {

namespace {

// A label's value, as the format escapes it.
std::string labelValue(std::string_view text) {
  std::string out;
  // A single pass, so a backslash added here is not escaped again: a"b becomes a\"b.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Name and help go out unescaped, so both must be plain single-line text.
void family(std::ostringstream& out, const char* name, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " gauge\n";
}

}  // namespace

std::string contentHash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // Unsigned, since a negative char would be sign-extended and flip the high bits of the hash.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

std::string metricsText(const FilterMetrics& metrics) {
  std::ostringstream out;
  family(out, "tey_filter_up", "Whether the filter runs (0: it stopped and wrote this last).");
  out << "tey_filter_up " << (metrics.up ? 1 : 0) << "\n";
  family(out, "tey_filter_enforcing", "Whether the filter decides this machine's connections.");
  out << "tey_filter_enforcing " << (metrics.up && metrics.enforcing ? 1 : 0) << "\n";
  // Up and enforcing are both written as 0 by now; returning here keeps stale figures out.
  if (!metrics.up) return out.str();
  family(out, "tey_filter_path",
         "How the filter decides: kernel (its eBPF program) or queue (/proc and the queue).");
  for (const char* path : {"kernel", "queue"}) {
    out << "tey_filter_path{path=\"" << path << "\"} " << (metrics.path == path ? 1 : 0) << "\n";
  }
  family(out, "tey_filter_policy_info",
         "The administrator's policy in force, by the hash of its blocks (none: no policy).");
  out << "tey_filter_policy_info{hash=\"" << labelValue(metrics.policyHash.value_or("none"))
      << "\"} 1\n";
  family(out, "tey_filter_policy_age_seconds",
         "Seconds since the filter saw the policy change (or started).");
  char age[32];
  // Fixed notation in whole seconds: the stream's default would write 1234567 as 1.23457e+06.
  std::snprintf(age, sizeof(age), "%.0f", metrics.policyAgeSeconds);
  out << "tey_filter_policy_age_seconds " << age << "\n";
  family(out, "tey_filter_blocks", "Blocks in force, by kind.");
  // A kind absent from the map is written as 0, so all four series are present.
  for (const char* kind : {"everyone", "users", "policy", "locked"}) {
    const auto found = metrics.blocks.find(kind);
    out << "tey_filter_blocks{kind=\"" << kind << "\"} "
        << (found == metrics.blocks.end() ? 0 : found->second) << "\n";
  }
  // Every user's rows of one application together: a fleet compares applications.
  std::map<std::string, UsageFigures> byApp;
  for (const auto& row : metrics.today) byApp[row.app] += row.figures;
  family(out, "tey_filter_refused_today", "Connections refused today, by application.");
  for (const auto& [app, figures] : byApp) {
    out << "tey_filter_refused_today{app=\"" << labelValue(app) << "\"} " << figures.refused
        << "\n";
  }
  family(out, "tey_filter_usage_seconds_today",
         "Seconds today in which the application's connections moved data.");
  // A second loop over the same sums, since the format wants a family's samples kept together.
  for (const auto& [app, figures] : byApp) {
    out << "tey_filter_usage_seconds_today{app=\"" << labelValue(app) << "\"} " << figures.seconds
        << "\n";
  }
  return out.str();
}

}  // namespace tey
