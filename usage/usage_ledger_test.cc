#include "usage/usage_ledger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "usage/usage_report.h"
#include "usage/usage_tally.h"

namespace tey {

void PrintTo(const UsageKey& key, std::ostream* out) {
  *out << key.app << "/" << key.uid << "/" << dayText(key.day);
}
void PrintTo(const UsageFigures& f, std::ostream* out) {
  *out << "{" << f.seconds << " s, " << f.bytesIn << " in, " << f.bytesOut << " out, "
       << f.connections << " opened, " << f.refused << " refused}";
}

namespace {

using namespace std::chrono_literals;

// 2027-01-03 00:00:00 UTC, and its day.
constexpr double kJan3 = 1'798'934'400;
constexpr LocalDay kDay3 = 20821;

// A step in a recorded sequence: an event at a boot time, or the wall clock as it then reads
// (a clock set forward or back, or corrected).
struct Step {
  UsageEventKind kind;
  std::string app;
  std::uint32_t uid;
  BootTime at;
  std::uint64_t in = 0;
  std::uint64_t out = 0;
};

struct LedgerCase {
  const char* name;
  std::chrono::seconds zone;  // the users' offset from UTC
  double wallAtBoot0;         // the wall clock when boot time read 0, as first read
  std::vector<Step> steps;
  // A later reading of the wall clock, taken before the steps at or after followAt.
  std::optional<std::pair<BootTime, double>> follow;
  UsageBatch expected;
};

Step data(std::string app, BootTime at, std::uint64_t in, std::uint64_t out = 0,
          std::uint32_t uid = 1000) {
  return {UsageEventKind::moved, std::move(app), uid, at, in, out};
}
Step opened(std::string app, BootTime at, std::uint32_t uid = 1000) {
  return {UsageEventKind::opened, std::move(app), uid, at};
}
Step refused(std::string app, BootTime at, std::uint32_t uid = 1000) {
  return {UsageEventKind::refused, std::move(app), uid, at};
}

const std::vector<LedgerCase> kCases = {
    {"a second with data counts once",
     0s,
     kJan3 + 3600,
     {data("org.b", 10'100ms, 100), data("org.b", 10'200ms, 50, 5), data("org.b", 10'999ms, 1)},
     {},
     {{{"org.b", 1000, kDay3}, {1, 151, 5, 0, 0}}}},
    {"two flows in one second count once, each second of its own",
     0s,
     kJan3 + 3600,
     {opened("org.b", 1s), opened("org.b", 1s), data("org.b", 2'100ms, 10),
      data("org.b", 2'700ms, 20), data("org.b", 3'000ms, 5), data("org.b", 5'500ms, 5)},
     {},
     {{{"org.b", 1000, kDay3}, {3, 40, 0, 2, 0}}}},
    {"a second arriving late, out of order, is not counted twice",
     0s,
     kJan3 + 3600,
     {data("org.b", 20s, 1), data("org.b", 22s, 1), data("org.b", 20'500ms, 1),
      data("org.b", 21s, 1)},
     {},
     {{{"org.b", 1000, kDay3}, {3, 4, 0, 0, 0}}}},
    {"applications and users are counted apart",
     0s,
     kJan3 + 3600,
     {data("org.a", 1s, 1), data("org.b", 1s, 1), data("org.a", 1s, 1, 0, 1001),
      refused("org.c", 1s)},
     {},
     {{{"org.a", 1000, kDay3}, {1, 1, 0, 0, 0}},
      {{"org.a", 1001, kDay3}, {1, 1, 0, 0, 0}},
      {{"org.b", 1000, kDay3}, {1, 1, 0, 0, 0}},
      {{"org.c", 1000, kDay3}, {0, 0, 0, 0, 1}}}},
    {"data without bytes is no second of use", 0s, kJan3 + 3600, {data("org.b", 1s, 0, 0)}, {}, {}},
    // Boot time 0 is 23:59:58 local on 2 January, in each zone.
    {"the day ends at local midnight, east of UTC",
     2h,
     kJan3 - 2 - 7200,
     {data("org.b", 1s, 1), data("org.b", 2s, 1), data("org.b", 3s, 1)},
     {},
     {{{"org.b", 1000, kDay3 - 1}, {1, 1, 0, 0, 0}}, {{"org.b", 1000, kDay3}, {2, 2, 0, 0, 0}}}},
    {"the day ends at local midnight, west of UTC",
     -8h,
     kJan3 - 2 + 8 * 3600,
     {data("org.b", 1s, 1), data("org.b", 2s, 1), refused("org.b", 2'500ms)},
     {},
     {{{"org.b", 1000, kDay3 - 1}, {1, 1, 0, 0, 0}}, {{"org.b", 1000, kDay3}, {1, 1, 0, 0, 1}}}},
    // At boot time 10 s it is 23:00 local; the clock is then set forward by two hours. What
    // follows is still the evening of the 2nd, as boot time says.
    {"a clock set forward moves no usage into the next day",
     0s,
     kJan3 - 3600 - 10,
     {data("org.b", 5s, 1), data("org.b", 20s, 1)},
     std::pair(15s, kJan3 + 3600 + 5),
     {{{"org.b", 1000, kDay3 - 1}, {2, 2, 0, 0, 0}}}},
    // At 00:30 on the 3rd the clock is set back an hour: usage stays on the 3rd.
    {"a clock set back moves no usage into the day before",
     0s,
     kJan3 + 1800 - 10,
     {data("org.b", 5s, 1), data("org.b", 20s, 1)},
     std::pair(15s, kJan3 - 1800 + 5),
     {{{"org.b", 1000, kDay3}, {2, 2, 0, 0, 0}}}},
    // A correction within the day is taken: the day then ends by the corrected clock.
    {"a correction within the day moves the next midnight",
     0s,
     kJan3 + 12 * 3600,
     // At boot 100 s the clock is found an hour behind; midnight then comes at boot 11 h
     // by the corrected clock, rather than at 12 h.
     {data("org.b", 50s, 1), data("org.b", 11h + 101s, 1)},
     std::pair(100s, kJan3 + 12 * 3600 + 100 + 3600),
     {{{"org.b", 1000, kDay3}, {1, 1, 0, 0, 0}}, {{"org.b", 1000, kDay3 + 1}, {1, 1, 0, 0, 0}}}},
};

void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

class LedgerCases : public testing::TestWithParam<LedgerCase> {};

TEST_P(LedgerCases, CountsAsRecorded) {
  const auto& c = GetParam();
  UsageLedger ledger(
      DayClock(0s, wallTimeFromSeconds(c.wallAtBoot0), std::make_shared<FixedZone>(c.zone)));
  bool followed = false;
  UsageBatch got;
  for (const auto& step : c.steps) {
    if (c.follow && !followed && step.at >= c.follow->first) {
      ledger.days().follow(c.follow->first, wallTimeFromSeconds(c.follow->second), ledger.users());
      followed = true;
    }
    ledger.add({step.kind, step.app, step.uid, step.at, step.in, step.out});
    // Batches are taken in between, as the store takes them: nothing counts twice.
    for (auto& [key, figures] : ledger.take()) got[key] += figures;
  }
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Usage, LedgerCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LedgerCase>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(UsageTally, HandsOverOncePerSecondAndOnlyThen) {
  auto inbox = std::make_shared<UsageInbox>();
  static BootTime now = 7s;
  UsageTally tally(inbox, [] { return now; });
  tally.opened("org.b", 1000, 42);
  tally.opened("org.b", 1000, 0);  // no socket to count bytes on
  tally.refused("org.c", 1000, 3);
  tally.refused("", 1000);       // no application: nothing to count
  tally.refused("org.c", 1000);  // a run of one application's is one event
  EXPECT_TRUE(inbox->takeAll().events.empty());
  tally.second();
  const auto batch = inbox->takeAll();
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0].count, 2u);
  EXPECT_EQ(batch.events[1].count, 4u);
  ASSERT_EQ(batch.sockets.size(), 1u);
  EXPECT_EQ(batch.sockets[0].cookie, 42u);
  EXPECT_EQ(batch.sockets[0].at, 7s);
}

TEST(UsageReport, RowsSumTheSpanMostTimeFirst) {
  const UsageBatch days = {{{"org.a", 1000, 10}, {5, 100, 1, 1, 0}},
                           {{"org.a", 1000, 11}, {5, 100, 1, 1, 0}},
                           {{"org.b", 1000, 11}, {30, 5, 0, 1, 2}},
                           {{"org.b", 1001, 11}, {99, 5, 0, 1, 0}},
                           {{"org.a", 1000, 12}, {50, 0, 0, 0, 0}}};
  EXPECT_EQ(usageRows(days, {10, 11, 1000, {}}),
            (std::vector<UsageRow>{{"org.b", 1000, {30, 5, 0, 1, 2}},
                                   {"org.a", 1000, {10, 200, 2, 2, 0}}}));
  EXPECT_EQ(usageRows(days, {11, 11, {}, "org.b"}),
            (std::vector<UsageRow>{{"org.b", 1001, {99, 5, 0, 1, 0}},
                                   {"org.b", 1000, {30, 5, 0, 1, 2}}}));
  const auto rows = usageRows(days, {10, 12, 1000, {}});
  const auto table = usageTable(rows, {10, 12, 1000, {}}, {});
  EXPECT_NE(table.find("Network time from 1970-01-11 to 1970-01-13"), std::string::npos) << table;
  EXPECT_NE(table.find("org.a"), std::string::npos);
  EXPECT_LT(table.find("org.a"), table.find("org.b")) << table;
  EXPECT_NE(table.find("1m 00s"), std::string::npos) << table;
  EXPECT_EQ(usageTable({}, {10, 10, 1000, "org.x"}, {}),
            "No network use counted on 1970-01-11 for org.x.\n");
  const auto json = nlohmann::json::parse(usageJson(rows, {10, 12, 1000, {}}));
  EXPECT_EQ(json["from"], "1970-01-11");
  EXPECT_EQ(json["applications"][0]["id"], "org.a");
  EXPECT_EQ(json["applications"][0]["seconds"], 60);
}

TEST(UsageReport, FiguresReadAsPeopleWriteThem) {
  const std::pair<std::uint64_t, const char*> times[] = {{0, "0s"},        {59, "59s"},
                                                         {60, "1m 00s"},   {3599, "59m 59s"},
                                                         {3600, "1h 00m"}, {90061, "25h 01m"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(networkTimeText(seconds), text);
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},           {999, "999 B"},     {1000, "1.0 kB"},
      {123456, "123.5 kB"}, {999960, "1.0 MB"}, {5'000'000'000, "5.0 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(byteText(bytes), text);
  EXPECT_EQ(dayText(kDay3), "2027-01-03");
}

}  // namespace
}  // namespace tey
