// The window's Usage tab: today's and the last seven days' network time per application, the
// ten with the most and the others together, as bars drawn with QPainter. Each bar's figures
// show on hover, and every bar's are the chart's accessible description. Asked of the running
// filter (the command's usage) when the tab is shown, and again at most every half minute.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gui/command_runner.h"

class QLabel;

namespace tey {

struct UsageBar {
  QString id;    // empty for the others together
  QString name;  // as people know it: the desktop file's name, else the ID
  QIcon icon;
  std::uint64_t seconds = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t connections = 0;
  std::uint64_t refused = 0;
  int applications = 1;  // the others: how many
};

// The bars of a usage --json answer: the top most network time first, the rest summed as one.
// names: installed applications' names and icon names, by ID.
struct InstalledLook {
  std::string name;
  std::string icon;
};
std::vector<UsageBar> usageBars(const std::string& usageJson,
                                const std::map<std::string, InstalledLook>& installed,
                                std::size_t top = 10);
// "firefox-esr: 2h 14m, 1.2 GB down, 48.3 MB up, 912 connections, 0 refused"
QString usageBarText(const UsageBar& bar);

// Thread-affine: the window's thread.
class UsageChart : public QWidget {
  Q_OBJECT

 public:
  explicit UsageChart(QString title, QWidget* parent = nullptr);
  void setBars(std::vector<UsageBar> bars);
  const std::vector<UsageBar>& bars() const { return bars_; }
  // The bar under a point of the widget; none between bars.
  const UsageBar* barAt(QPoint point) const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect rowRect(int row) const;

  QString title_;
  std::vector<UsageBar> bars_;
};

class UsageTab : public QWidget {
  Q_OBJECT

 public:
  explicit UsageTab(CommandRunner& runner, QWidget* parent = nullptr);
  // Asks the filter again now.
  void refresh();
  // None until first shown.
  UsageChart* today() const { return today_; }
  UsageChart* week() const { return week_; }

 signals:
  // Both charts were filled from an answer (tests wait for it).
  void refreshed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void build();
  void answered(const CommandRun& run, UsageChart* chart);

  CommandRunner& runner_;
  UsageChart* today_ = nullptr;
  UsageChart* week_ = nullptr;
  QLabel* note_ = nullptr;
  std::optional<std::map<std::string, InstalledLook>> installed_;
  std::chrono::steady_clock::time_point asked_{};
  int waiting_ = 0;
  bool failed_ = false;  // this refresh's answers: one was a refusal, whose words stand
};

}  // namespace tey
