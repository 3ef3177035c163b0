// The Usage tab as a person meets it, on Qt's offscreen platform: the filter's answers (a
// stand-in for the command) drawn as bars, the top ten and the others, named as installed.
#include "platform/linux/gui/usage_tab.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <nlohmann/json.hpp>

// Failures show the text.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace tey {
namespace {

std::string usageAnswer(int apps, std::uint64_t scale) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < apps; ++i) {
    rows.push_back({{"id", "org.example.App" + std::to_string(i)},
                    {"uid", 1000},
                    {"seconds", (i + 1) * scale},
                    {"bytesIn", 1000 * (i + 1)},
                    {"bytesOut", 10},
                    {"connections", 2},
                    {"refused", i % 2}});
  }
  // Another user's row of one application is the same bar.
  if (apps > 0) {
    rows.push_back({{"id", "org.example.App0"},
                    {"uid", 1001},
                    {"seconds", 1},
                    {"bytesIn", 5},
                    {"bytesOut", 0},
                    {"connections", 1},
                    {"refused", 0}});
  }
  return nlohmann::json{{"from", "2027-01-01"}, {"to", "2027-01-07"}, {"applications", rows}}
             .dump() +
         "\n";
}

TEST(UsageBars, TheTopTenAndTheOthersNamedAsInstalled) {
  const std::map<std::string, InstalledLook> installed = {{"org.example.App11", {"Eleven", ""}},
                                                          {"org.example.App0", {"Zero", ""}}};
  const auto bars = usageBars(usageAnswer(14, 60), installed);
  ASSERT_EQ(bars.size(), 11u);
  EXPECT_EQ(bars[0].name, "org.example.App13");
  EXPECT_EQ(bars[0].seconds, 14u * 60);
  EXPECT_EQ(bars[2].name, "Eleven");
  EXPECT_EQ(bars[9].id, "org.example.App4");
  const auto& others = bars.back();
  EXPECT_TRUE(others.id.isEmpty());
  EXPECT_EQ(others.applications, 4);
  EXPECT_EQ(others.seconds, (1u + 2 + 3 + 4) * 60 + 1) << "App0's other user counts with it";
  EXPECT_EQ(usageBarText(others),
            "Others (4 applications): 10m 01s, 10.0 kB down, 40 B up, 9 connections, 2 refused");
  // Eleven applications are all shown: "others" of one would say less than its name.
  EXPECT_EQ(usageBars(usageAnswer(11, 60), {}).size(), 11u);
  EXPECT_TRUE(usageBars("not json", {}).empty());
  EXPECT_TRUE(usageBars(R"({"applications":[{"id":5}]})", {}).empty());
}

// The command as the window runs it, answered here.
struct StandIn {
  std::atomic<int> runs{0};
  int status = 0;
  CommandRun operator()(const std::vector<std::string>& words) {
    ++runs;
    if (words == std::vector<std::string>{"--json", "installed"}) {
      return {0,
              R"([{"id":"org.example.App2","name":"Two","icon":""}])"
              "\n",
              ""};
    }
    if (status != 0) {
      return {status, "",
              "tey-filter-ctl: the filter is not running; usage is counted while it runs\n"};
    }
    if (words == std::vector<std::string>{"--json", "usage", "--today"})
      return {0, usageAnswer(3, 1), ""};
    if (words == std::vector<std::string>{"--json", "usage", "--week"})
      return {0, usageAnswer(12, 100), ""};
    return {2, "", "unexpected words"};
  }
};

TEST(UsageTab, ShowsTodayAndTheWeekWithTheirFiguresOnHoverAndToAccessibility) {
  auto standIn = std::make_shared<StandIn>();
  CommandRunner runner(
      [standIn](const std::vector<std::string>& words) { return (*standIn)(words); });
  UsageTab tab(runner);
  QSignalSpy refreshed(&tab, &UsageTab::refreshed);
  tab.resize(600, 700);
  tab.show();
  ASSERT_TRUE(refreshed.wait(5000));
  ASSERT_EQ(tab.today()->bars().size(), 3u);
  EXPECT_EQ(tab.today()->bars()[0].name, "Two");
  ASSERT_EQ(tab.week()->bars().size(), 11u);
  EXPECT_EQ(tab.week()->bars().back().applications, 2);
  // The bar under the pointer is the one its figures are told of.
  const auto* second = tab.week()->barAt(QPoint(300, 24 + 26 + 13));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, "org.example.App10");
  EXPECT_EQ(tab.week()->barAt(QPoint(300, 5)), nullptr);
  EXPECT_TRUE(tab.week()->accessibleDescription().contains(
      "org.example.App11: 20m 00s, 12.0 kB down, 10 B up, 2 connections, 1 refused"))
      << tab.week()->accessibleDescription().toStdString();
  EXPECT_EQ(tab.week()->accessibleName(), "The last 7 days");
  QTest::qWait(30);
  // Drawn without a fault, at any size.
  tab.resize(150, 100);
  QTest::qWait(20);
  tab.grab();

  // Shown again soon after: not asked again.
  const int asked = standIn->runs;
  tab.hide();
  tab.show();
  QTest::qWait(50);
  EXPECT_EQ(standIn->runs, asked);

  // A filter that does not answer: its words, and no bars.
  standIn->status = 1;
  tab.refresh();
  ASSERT_TRUE(refreshed.wait(5000));
  EXPECT_TRUE(tab.week()->bars().empty());
  EXPECT_EQ(tab.findChild<QLabel*>("usageNote")->text(),
            "the filter is not running; usage is counted while it runs");
  EXPECT_EQ(tab.week()->accessibleDescription(), "No network use counted.");
}

}  // namespace
}  // namespace tey

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
