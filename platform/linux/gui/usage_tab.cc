/*
 * Turns the JSON answers of the usage command into bars, draws them as two charts and asks for new
 * answers when the tab is shown. A refresh first fetches the installed applications' names and
 * icons, once, then asks for today and for the week. Each usage answer goes through usageBars into
 * its chart, which paints the bars and words them for tooltips and accessibility. The count of
 * outstanding answers ties the steps together: it blocks overlapping refreshes and tells which
 * answer is the last. The widgets must be built before anything is asked, since the answers write
 * into them.
 */
#include "platform/linux/gui/usage_tab.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/linux/gui/app_list_model.h"
#include "usage/usage_report.h"

namespace tey {

namespace {

constexpr int kRowHeight = 26;
constexpr int kTitleHeight = 24;
constexpr int kLabelWidth = 200;
constexpr int kFigureWidth = 70;
// Holds back only the asking done on show; a direct call of refresh() does not look at it.
constexpr auto kAskAgainAfter = std::chrono::seconds(30);

// A key that is missing, or whose value is text, negative or fractional, counts as 0, so one odd
// figure does not cost the row its others.
std::uint64_t count(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

}  // namespace

std::vector<UsageBar> usageBars(const std::string& usageJson,
                                const std::map<std::string, InstalledLook>& installed,
                                std::size_t top) {
  // With exceptions off, text that does not parse gives a discarded value, which is no object and
  // so ends in an empty list below.
  const auto answer = nlohmann::json::parse(usageJson, nullptr, false);
  std::vector<UsageBar> bars;
  if (!answer.is_object() || !answer.contains("applications") ||
      !answer["applications"].is_array()) {
    return bars;
  }
  // Several users' rows of one application are one bar.
  std::map<std::string, UsageBar> byId;
  for (const auto& row : answer["applications"]) {
    if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) continue;
    const auto id = row["id"].get<std::string>();
    // The first row of an ID creates a bar of zeros and later rows add to it: rows of 60 and 1
    // seconds give one bar of 61.
    auto& bar = byId[id];
    bar.id = QString::fromStdString(id);
    bar.seconds += count(row, "seconds");
    bar.bytesIn += count(row, "bytesIn");
    bar.bytesOut += count(row, "bytesOut");
    bar.connections += count(row, "connections");
    bar.refused += count(row, "refused");
  }
  for (auto& [id, bar] : byId) {
    const auto look = installed.find(id);
    bar.name = look != installed.end() && !look->second.name.empty()
                   ? QString::fromStdString(look->second.name)
                   : bar.id;
    bar.icon = AppListModel::iconFor(look != installed.end() ? look->second.icon : "");
    bars.push_back(std::move(bar));
  }
  // Ties in time go to the application that moved more bytes, both directions together.
  std::sort(bars.begin(), bars.end(), [](const UsageBar& a, const UsageBar& b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.bytesIn + a.bytesOut > b.bytesIn + b.bytesOut;
  });
  // One bar over the top is kept as it is, so the summed bar stands for at least two applications.
  // With top 10, 11 bars stay 11, while 12 become ten and one for the remaining two.
  if (bars.size() > top + 1) {
    UsageBar others;
    others.name = QObject::tr("Others");
    // A bar starts out as one application, so the count must begin at zero to match the bars added
    // below.
    others.applications = 0;
    for (auto it = bars.begin() + static_cast<std::ptrdiff_t>(top); it != bars.end(); ++it) {
      // Seconds of two applications may be the same seconds: the others' are each one's own,
      // added up.
      others.seconds += it->seconds;
      others.bytesIn += it->bytesIn;
      others.bytesOut += it->bytesOut;
      others.connections += it->connections;
      others.refused += it->refused;
      ++others.applications;
    }
    // Cut only now, as the loop above still read the bars being dropped.
    bars.resize(top);
    bars.push_back(std::move(others));
  }
  return bars;
}

QString usageBarText(const UsageBar& bar) {
  // An empty ID marks the summed bar. tr puts the number in for %n, and arg then fills %1 with the
  // name.
  const QString who = bar.id.isEmpty()
                          ? QObject::tr("%1 (%n applications)", "", bar.applications).arg(bar.name)
                          : bar.name;
  return QObject::tr("%1: %2, %3 down, %4 up, %5 connections, %6 refused")
      .arg(who, QString::fromStdString(networkTimeText(bar.seconds)),
           QString::fromStdString(byteText(bar.bytesIn)),
           QString::fromStdString(byteText(bar.bytesOut)))
      .arg(bar.connections)
      .arg(bar.refused);
}

UsageChart::UsageChart(QString title, QWidget* parent) : QWidget(parent), title_(std::move(title)) {
  setAccessibleName(title_);
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(sizeHint().height());
}

void UsageChart::setBars(std::vector<UsageBar> bars) {
  bars_ = std::move(bars);
  QStringList lines;
  for (const auto& bar : bars_) lines << usageBarText(bar);
  // The same wording as the tooltips, for every bar, so the figures can be had without a pointer.
  setAccessibleDescription(lines.isEmpty() ? tr("No network use counted.") : lines.join("; "));
  // As tall as its bars: the tab scrolls rather than squeezing them.
  setFixedHeight(sizeHint().height());
  updateGeometry();
  // An equal number of bars leaves the height unchanged, so the repaint is asked for here and not
  // left to a resize.
  update();
}

QRect UsageChart::rowRect(int row) const {
  return {0, kTitleHeight + row * kRowHeight, width(), kRowHeight};
}

// Only the height of the point matters, not how far the bar reaches. The pointer is into bars_ and
// holds until the next setBars.
const UsageBar* UsageChart::barAt(QPoint point) const {
  // Must come before the division, which rounds toward zero: at y 10, -14 / 26 is 0 and the title
  // would pass for the first bar. At y 63, 39 / 26 is 1, the second bar.
  if (point.y() < kTitleHeight) return nullptr;
  const auto row = static_cast<std::size_t>((point.y() - kTitleHeight) / kRowHeight);
  return row < bars_.size() ? &bars_[row] : nullptr;
}

QSize UsageChart::sizeHint() const {
  // An empty chart keeps one row for its message: 24 + 26 + 4 is 54 pixels, against 314 for eleven
  // bars.
  return {kLabelWidth + 300, kTitleHeight + std::max<int>(1, bars_.size()) * kRowHeight + 4};
}

QSize UsageChart::minimumSizeHint() const { return {kLabelWidth + 120, sizeHint().height()}; }

void UsageChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& colors = palette();
  QFont bold = font();
  bold.setBold(true);
  painter.setFont(bold);
  painter.setPen(colors.color(QPalette::WindowText));
  painter.drawText(QRect(0, 0, width(), kTitleHeight), Qt::AlignLeft | Qt::AlignVCenter, title_);
  painter.setFont(font());
  if (bars_.empty()) {
    painter.drawText(rowRect(0), Qt::AlignLeft | Qt::AlignVCenter, tr("No network use counted."));
    return;
  }
  // Starts at 1 so that bars with no seconds at all do not divide by zero.
  std::uint64_t most = 1;
  for (const auto& bar : bars_) most = std::max(most, bar.seconds);
  // What is left beside the names and the figures: 322 pixels in a chart 600 wide. The floor of 20
  // keeps it positive in a very narrow one.
  const int barSpace = std::max(20, width() - kLabelWidth - kFigureWidth - 8);
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const auto& bar = bars_[i];
    const QRect row = rowRect(static_cast<int>(i));
    const int iconSize = kRowHeight - 8;
    bar.icon.paint(&painter, QRect(row.left(), row.top() + 4, iconSize, iconSize));
    // Starts at 24, after the icon, and is 172 wide, so it ends 4 pixels short of where the bars
    // begin.
    const QRect label(row.left() + iconSize + 6, row.top(), kLabelWidth - iconSize - 10,
                      row.height());
    painter.setPen(colors.color(QPalette::WindowText));
    painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(bar.name, Qt::ElideRight, label.width()));
    // Scaled to the longest bar: of 322 pixels, half the most time gets 161. The division is done
    // in double because whole numbers would give 0 for all but the longest. At least 2 pixels are
    // drawn, even for no time.
    const int length =
        std::max(2, static_cast<int>(static_cast<double>(bar.seconds) / most * barSpace));
    const QRect filled(kLabelWidth, row.top() + 5, length, row.height() - 10);
    painter.fillRect(
        filled, bar.id.isEmpty() ? colors.color(QPalette::Mid) : colors.color(QPalette::Highlight));
    painter.drawText(QRect(filled.right() + 6, row.top(), kFigureWidth, row.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QString::fromStdString(networkTimeText(bar.seconds)));
  }
}

bool UsageChart::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(event);
    if (const auto* bar = barAt(help->pos())) {
      QToolTip::showText(help->globalPos(), usageBarText(*bar), this);
    } else {
      QToolTip::hideText();
      // Ignored, the event goes on to the parent widget, while returning true keeps QWidget's own
      // handling out of it.
      event->ignore();
    }
    return true;
  }
  return QWidget::event(event);
}

UsageTab::UsageTab(CommandRunner& runner, QWidget* parent) : QWidget(parent), runner_(runner) {}

// Runs once, with today_ as the sign that it has; callers check that first.
void UsageTab::build() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The page follows the width of the view, so the charts stretch with it, and their fixed heights
  // make it scroll.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* page = new QWidget;
  scroll->setWidget(page);
  auto* layout = new QVBoxLayout(page);
  today_ = new UsageChart(tr("Today"), this);
  today_->setObjectName("usageToday");
  week_ = new UsageChart(tr("The last 7 days"), this);
  week_->setObjectName("usageWeek");
  note_ = new QLabel(this);
  note_->setObjectName("usageNote");
  note_->setWordWrap(true);
  layout->addWidget(today_);
  layout->addWidget(week_);
  layout->addWidget(note_);
  layout->addStretch(1);
}

void UsageTab::showEvent(QShowEvent* event) {
  // Made when first shown: the window starts as fast without the tab as with it.
  if (!today_) build();
  QWidget::showEvent(event);
  // Counted from when the last refresh asked, whatever came of it, so a refusal also waits out the
  // half minute.
  if (std::chrono::steady_clock::now() - asked_ >= kAskAgainAfter) refresh();
}

void UsageTab::refresh() {
  // A refresh may come before the tab was ever shown.
  if (!today_) build();
  // A call while answers are outstanding is dropped, not queued.
  if (waiting_ > 0) return;
  asked_ = std::chrono::steady_clock::now();
  // Kept for the life of the tab. Output that is not a list leaves an empty map, which still
  // counts as fetched, and the bars then go by their IDs.
  if (!installed_) {
    ++waiting_;
    runner_.run({"--json", "installed"}, [this](const CommandRun& run) {
      --waiting_;
      std::map<std::string, InstalledLook> looks;
      const auto list = nlohmann::json::parse(run.out, nullptr, false);
      if (list.is_array()) {
        for (const auto& app : list) {
          if (!app.is_object() || !app.contains("id") || !app["id"].is_string()) continue;
          looks[app["id"].get<std::string>()] = {app.value("name", ""), app.value("icon", "")};
        }
      }
      // The count must already be lowered and the list set before refresh() is called again: the
      // first would make it return at once, the second would make it ask for the list again.
      installed_ = std::move(looks);
      refresh();
    });
    return;
  }
  // Both are counted before either is asked, so the first answer cannot pass for the last one.
  waiting_ += 2;
  failed_ = false;
  runner_.run({"--json", "usage", "--today"},
              [this](const CommandRun& run) { answered(run, today_); });
  runner_.run({"--json", "usage", "--week"},
              [this](const CommandRun& run) { answered(run, week_); });
}

void UsageTab::answered(const CommandRun& run, UsageChart* chart) {
  --waiting_;
  if (run.status != 0) {
    // Emptied so that old figures do not stand beside the words of the refusal.
    chart->setBars({});
    QString why = QString::fromStdString(run.err).trimmed();
    // 16 is the length of the prefix, its trailing space included.
    if (why.startsWith("tey-filter-ctl: ")) why = why.mid(16);
    note_->setText(why);
    failed_ = true;
  } else {
    chart->setBars(usageBars(run.out, installed_.value_or(std::map<std::string, InstalledLook>{})));
    // Only the last answer writes the usual note, and only if neither was refused. A refusal of
    // today followed by a good week thus keeps its words.
    if (waiting_ == 0 && !failed_) {
      note_->setText(
          tr("A second counts when any of the application's connections moved data "
             "in it. Bytes are counted for TCP."));
    }
  }
  // Sent once per refresh, after the second usage answer, refused or not.
  if (waiting_ == 0) emit refreshed();
}

}  // namespace tey
