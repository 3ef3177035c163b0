/*
 * Checks the metrics text and the file that carries it. One sample with awkward values goes
 * through a strict line-by-line parser, through exact expected lines and, where it is installed,
 * through promtool. The file test then follows a folder from missing, to written directly, to kept
 * by a running MetricsWriter, to the last write at its destruction. It works on real files in a
 * temporary folder and polls for the writer's thread.
 */
#include "platform/linux/usage/metrics_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using testing::TempDir;

// Values picked to exercise the text: one application under two uids, which must be summed, an age
// with a fraction, a block kind left out, and a name with a quote, a backslash and a newline,
// which must be escaped.
FilterMetrics sample() {
  FilterMetrics metrics;
  metrics.enforcing = true;
  metrics.path = "kernel";
  metrics.policyHash = contentHash("firefox-esr=1800000000\n");
  metrics.policyAgeSeconds = 3600.4;
  metrics.blocks = {{"everyone", 2}, {"users", 3}, {"policy", 1}};
  metrics.today = {{"firefox-esr", 1000, {120, 1, 2, 3, 0}},
                   {"firefox-esr", 1001, {30, 1, 2, 3, 4}},
                   {"exe:/opt/odd \"name\"\\x\n", 1000, {5, 0, 0, 1, 1}}};
  return metrics;
}

// The format's rules, strictly: each family's HELP and TYPE before its samples, names and
// labels as the format spells them, values numbers, no family twice.
void expectStrictTextFormat(const std::string& text) {
  const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n]+)");
  const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (gauge|counter))");
  // Stricter than a scraper need be: a value is plain decimal digits, so an exponent, NaN or a
  // trailing timestamp fails. In a label value a backslash may stand only before a quote, another
  // backslash or n.
  const std::regex sampleLine(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\["\\n])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\["\\n])*")*\})? (-?[0-9]+(?:\.[0-9]+)?))");
  std::set<std::string> families;
  std::string helped, typed;
  std::size_t start = 0;
  ASSERT_FALSE(text.empty());
  // The loop relies on this: without a last newline, find would give npos, end + 1 would wrap to 0
  // and the loop would begin again for ever.
  ASSERT_EQ(text.back(), '\n');
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_match(line, match, help)) {
      // insert gives false for a name already there, which is how a family split in two is caught.
      EXPECT_TRUE(families.insert(match[1]).second) << "twice: " << line;
      helped = match[1];
    } else if (std::regex_match(line, match, type)) {
      EXPECT_EQ(match[1], helped) << line;
      typed = match[1];
    } else if (std::regex_match(line, match, sampleLine)) {
      // typed still holds the previous family when a TYPE line is missing, so the sample's name
      // differs from it and the check fails.
      EXPECT_EQ(match[1], typed) << "a sample outside its family: " << line;
    } else {
      ADD_FAILURE() << "not the text format: " << line;
    }
  }
}

TEST(MetricsText, FollowsTheFormatAndSaysWhatAFleetAsks) {
  const auto text = metricsText(sample());
  expectStrictTextFormat(text);
  // Each line includes its newline, so the whole value is compared: 3600.4 must come out as 3600.
  // For firefox-esr the two uids add up to 120 + 30 = 150 seconds and 0 + 4 = 4 refusals; the kind
  // locked, absent from the sample, must still be shown as 0.
  for (const char* line :
       {"tey_filter_up 1\n", "tey_filter_enforcing 1\n", "tey_filter_path{path=\"kernel\"} 1\n",
        "tey_filter_path{path=\"queue\"} 0\n", "tey_filter_policy_age_seconds 3600\n",
        "tey_filter_blocks{kind=\"locked\"} 0\n", "tey_filter_blocks{kind=\"users\"} 3\n",
        "tey_filter_refused_today{app=\"firefox-esr\"} 4\n",
        "tey_filter_usage_seconds_today{app=\"firefox-esr\"} 150\n",
        "tey_filter_usage_seconds_today{app=\"exe:/opt/odd \\\"name\\\"\\\\x\\n\"} 5\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  EXPECT_NE(text.find("tey_filter_policy_info{hash=\"" + contentHash("firefox-esr=1800000000\n") +
                      "\"} 1\n"),
            std::string::npos);
  EXPECT_NE(contentHash("a"), contentHash("b"));
  EXPECT_EQ(contentHash("a").size(), 16u);
  FilterMetrics down;
  down.up = false;
  expectStrictTextFormat(metricsText(down));
  EXPECT_EQ(metricsText(down).find("tey_filter_path"), std::string::npos);
}

// The node exporter's own checker, where Debian's prometheus package is installed.
TEST(MetricsText, PassesPromtool) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "no promtool here";
  TempDir dir;
  const auto file = dir.write("tey_filter.prom", metricsText(sample()));
  std::string said;
  // Run through sh for the redirection, since promtool reads the metrics from its standard input.
  testing::SpawnedProgram check(dir.path().string(),
                                {"sh", "-c", "promtool check metrics < " + file.string()});
  EXPECT_EQ(check.wait(), 0) << check.out() << check.err();
}

TEST(MetricsFile, WrittenWholeOnlyWhereTheFolderIsAndDownAtTheStop) {
  TempDir dir;
  const auto folder = (dir.path() / "node-exporter").string();
  EXPECT_FALSE(writeMetricsFile(folder, "x 1\n")) << "no folder: nothing, and no failure";
  EXPECT_FALSE(std::filesystem::exists(folder));
  std::filesystem::create_directory(folder);
  ASSERT_FALSE(writeMetricsFile(folder, "x 1\n"));
  EXPECT_EQ(testing::readFile(folder + "/tey_filter.prom"), "x 1\n");
  // The collector may run as another user, so the read bit for others matters.
  EXPECT_EQ(std::filesystem::status(folder + "/tey_filter.prom").permissions() &
                std::filesystem::perms::others_read,
            std::filesystem::perms::others_read);
  {
    // Declared before the writer, so it outlives the write in the writer's destructor, which may
    // still call say.
    std::vector<std::string> said;
    MetricsWriter writer({folder, std::chrono::milliseconds(20), [] { return sample(); },
                          [&](const std::string& line) { said.push_back(line); }});
    // Waits up to 200 × 10 ms, about two seconds, for the thread's first write to replace the old
    // text.
    for (int i = 0; i < 200 && testing::readFile(folder + "/tey_filter.prom") == "x 1\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Can be compared while the writer goes on every 20 ms: the rename swaps whole files, and each
    // snapshot is the same.
    EXPECT_EQ(testing::readFile(folder + "/tey_filter.prom"), metricsText(sample()));
    EXPECT_TRUE(said.empty());
  }
  EXPECT_NE(testing::readFile(folder + "/tey_filter.prom").find("tey_filter_up 0\n"),
            std::string::npos);
  // Nothing else is left in the collector's folder.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"tey_filter.prom"});
}

}  // namespace
}  // namespace tey
