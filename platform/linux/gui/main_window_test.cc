// The window driven as a person would, on Qt's offscreen platform, against the filter's real
// control server on a socket of the test's (with an authority that stands in for polkit).
#include "platform/linux/gui/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidget>
#include <cstdlib>

#include "blocklist/block_list_edit.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_time.h"
#include "platform/linux/control/control_server.h"
#include "platform/linux/file_block_list_store.h"

namespace tey {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Lets anyone block and refuses every unblock, as polkit does for a person who is no
// administrator.
class DesktopUserAuthority final : public Authority {
 public:
  std::optional<std::string> refusal(const Peer& peer, std::string_view action) override {
    if (action == kBlockAction) return std::nullopt;
    // Run as root in place of the desktop user, whose own block root's is for everyone.
    if (action == kBlockOthersAction && peer.uid == 0) return std::nullopt;
    return "not authorized: " + std::string(action);
  }
};

// Waits, running the window's events, until the condition holds; false after the timeout.
template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (condition()) return true;
    QTest::qWait(10);
  }
  return condition();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [id, name] :
         {std::pair{"firefox-esr", "Firefox ESR"}, std::pair{"org.example.Chat", "Chat"}}) {
      dir_.write(std::string("share/applications/") + id + ".desktop",
                 std::string("[Desktop Entry]\nType=Application\nName=") + name + "\nIcon=" + id +
                     "\nExec=/bin/true\n");
    }
    const auto share = (dir_.path() / "share").string();
    ::setenv("XDG_DATA_DIRS", share.c_str(), 1);
    ::setenv("XDG_DATA_HOME", share.c_str(), 1);
    store_ = std::make_shared<FileBlockListStore>(dir_.path() / "blocklist.plist");
    auto started = ControlServer::start({socket(),
                                         std::make_shared<DesktopUserAuthority>(),
                                         store_,
                                         std::make_shared<RealTimeSource>(),
                                         nullptr,
                                         {}});
    ASSERT_TRUE(started.ok()) << started.failure().text();
    server_ = std::move(started).value();
  }

  std::string socket() const { return (dir_.path() / "run/control").string(); }

  // A window on the test's socket, shown, with everything it asked for answered.
  std::unique_ptr<MainWindow> openWindow(const std::string& control) {
    auto window =
        std::make_unique<MainWindow>(WindowOptions{control,
                                                   {},
                                                   clock_,
                                                   /*filterInstalled=*/true,
                                                   /*tray=*/false,
                                                   [this](QWidget*, const QString& sentence) {
                                                     asked_.push_back(sentence.toStdString());
                                                     return confirms_;
                                                   }});
    window->show();
    EXPECT_TRUE(waitFor([&] { return window->pendingCommands() == 0; }));
    return window;
  }
  bool settled(MainWindow& window) {
    return waitFor([&] { return window.pendingCommands() == 0; });
  }
  template <typename W>
  W* child(MainWindow& window, const char* name) {
    auto* widget = window.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  std::string message(MainWindow& window) {
    return child<QLabel>(window, "message")->text().toStdString();
  }
  // Types the text and picks the first match, as a click on it would.
  void choose(MainWindow& window, const char* text) {
    auto* search = child<QLineEdit>(window, "search");
    search->clear();
    QTest::keyClicks(search, QString::fromLatin1(text));
    auto* apps = child<QListView>(window, "applications");
    ASSERT_GT(apps->model()->rowCount(), 0) << text;
    apps->setCurrentIndex(apps->model()->index(0, 0));
  }
  // Picks the first match of the text and blocks it for the preset at index.
  void blockFromTheList(MainWindow& window, const char* text, int preset) {
    choose(window, text);
    child<QComboBox>(window, "length")->setCurrentIndex(preset);
    QTest::mouseClick(child<QPushButton>(window, "block"), Qt::LeftButton);
    ASSERT_TRUE(settled(window));
  }
  std::optional<WallTime> blockedUntil(const std::string& id) {
    auto read = store_->read();
    if (!read) return std::nullopt;
    for (const auto& [blocked, end] : blockedEntries(read.value())) {
      if (blocked == id) return end;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::vector<std::string> asked_;  // what the window asked the person to confirm
  bool confirms_ = true;
  std::shared_ptr<FileBlockListStore> store_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<ManualTimeSource> clock_ =
      std::make_shared<ManualTimeSource>(secondsSince1970(RealTimeSource().now()));
};

TEST_F(WindowTest, ChoosingAnAppAndADurationSendsThatBlockAndItCountsDown) {
  auto window = openWindow(socket());
  EXPECT_FALSE(child<QLabel>(*window, "banner")->isVisible());
  EXPECT_EQ(child<QListView>(*window, "applications")->model()->rowCount(), 2);

  const WallTime before = RealTimeSource().now();
  blockFromTheList(*window, "fire", /*"2 hours"*/ 3);
  const auto until = blockedUntil("firefox-esr");
  ASSERT_TRUE(until.has_value()) << message(*window);
  EXPECT_NEAR((*until - before).count(), 7200, 5);
  EXPECT_THAT(message(*window), HasSubstr("firefox-esr: blocked until"));
  EXPECT_FALSE(blockedUntil("org.example.Chat"));

  auto* blocks = child<QTreeWidget>(*window, "blocks");
  ASSERT_TRUE(waitFor([&] { return blocks->topLevelItemCount() == 1; }));
  EXPECT_EQ(blocks->topLevelItem(0)->text(0).toStdString(), "Firefox ESR");
  EXPECT_EQ(blocks->topLevelItem(0)->text(2).toStdString(), "2 hours");

  // The countdown moves each second, with the clock alone.
  clock_->set(before + WallDuration(30 * 60));
  EXPECT_TRUE(waitFor(
      [&] { return blocks->topLevelItem(0)->text(2).toStdString() == "1 hour 30 minutes"; }, 3000))
      << blocks->topLevelItem(0)->text(2).toStdString();

  // Extend: the end moves 30 minutes later (the command's clock is the real one).
  clock_->set(RealTimeSource().now());
  blocks->setCurrentItem(blocks->topLevelItem(0));
  QTest::mouseClick(child<QPushButton>(*window, "extend"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  EXPECT_NEAR((blockedUntil("firefox-esr").value() - *until).count(), 1800, 5);

  // A custom length, picked as hours and minutes; its end shows before Block.
  choose(*window, "chat");
  auto* length = child<QComboBox>(*window, "length");
  length->setCurrentIndex(length->count() - 2);
  auto* hours = child<QSpinBox>(*window, "hours");
  EXPECT_TRUE(hours->isVisible());
  EXPECT_FALSE(child<QTimeEdit>(*window, "until")->isVisible());
  hours->setValue(0);
  child<QSpinBox>(*window, "minutes")->setValue(45);
  const WallTime at = clock_->now();
  EXPECT_EQ(child<QLabel>(*window, "endPreview")->text().toStdString(),
            "Blocked until " + dayAndTimeText(at + WallDuration(2700), at));
  QTest::mouseClick(child<QPushButton>(*window, "block"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  ASSERT_TRUE(blockedUntil("org.example.Chat").has_value()) << message(*window);
  EXPECT_NEAR((*blockedUntil("org.example.Chat") - RealTimeSource().now()).count(), 2700, 5);
}

// Nothing is chosen for the person, and activating a row only chooses it.
TEST_F(WindowTest, NothingIsBlockedThatThePersonDidNotChoose) {
  auto window = openWindow(socket());
  auto* apps = child<QListView>(*window, "applications");
  auto* block = child<QPushButton>(*window, "block");
  ASSERT_EQ(apps->model()->rowCount(), 2);
  EXPECT_TRUE(apps->selectionModel()->selectedIndexes().isEmpty());
  EXPECT_FALSE(block->isEnabled());
  // Its mnemonic and Return on the window do nothing while Block is disabled.
  QTest::keyClick(window.get(), Qt::Key_B, Qt::AltModifier);
  QTest::mouseClick(block, Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  EXPECT_FALSE(blockedUntil("firefox-esr") || blockedUntil("org.example.Chat"));

  // Enter on the row under the cursor, and a double click, choose; neither blocks.
  const QModelIndex first = apps->model()->index(0, 0);
  const QModelIndex second = apps->model()->index(1, 0);
  apps->setFocus();
  apps->selectionModel()->setCurrentIndex(first, QItemSelectionModel::NoUpdate);
  QTest::keyClick(apps->viewport(), Qt::Key_Return);
  EXPECT_EQ(apps->selectionModel()->selectedIndexes(), QModelIndexList{first});
  QTest::mouseDClick(apps->viewport(), Qt::LeftButton, {}, apps->visualRect(second).center());
  EXPECT_EQ(apps->selectionModel()->selectedIndexes(), QModelIndexList{second});
  ASSERT_TRUE(settled(*window));
  EXPECT_FALSE(blockedUntil("firefox-esr") || blockedUntil("org.example.Chat"));
  EXPECT_TRUE(block->isEnabled());
  // The end shows before Block is pressed, and follows the length.
  auto* length = child<QComboBox>(*window, "length");
  length->setCurrentIndex(/*"2 hours"*/ 3);
  const WallTime at = clock_->now();
  EXPECT_EQ(child<QLabel>(*window, "endPreview")->text().toStdString(),
            "Blocked until " + dayAndTimeText(at + WallDuration(7200), at));
  // A new search chooses nothing again.
  choose(*window, "fire");
  apps->selectionModel()->clearSelection();
  QTest::keyClicks(child<QLineEdit>(*window, "search"), "x");
  EXPECT_FALSE(block->isEnabled());
}

// A lock is said and asked before it is made, and neither it nor "for everyone" carries on.
TEST_F(WindowTest, ABlockThatCannotBeTakenBackIsAskedFirstAndTheTicksClear) {
  auto window = openWindow(socket());
  auto* locked = child<QCheckBox>(*window, "locked");
  auto* everyone = child<QCheckBox>(*window, "everyone");
  choose(*window, "Firefox");
  child<QComboBox>(*window, "length")->setCurrentIndex(/*"1 hour"*/ 2);
  locked->setChecked(true);

  confirms_ = false;
  QTest::mouseClick(child<QPushButton>(*window, "block"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_THAT(asked_[0], HasSubstr("Firefox ESR, for you, until "));
  EXPECT_THAT(asked_[0], HasSubstr("; no one can end it early"));
  EXPECT_FALSE(blockedUntil("firefox-esr"));
  EXPECT_EQ(message(*window), "Nothing was blocked.");
  EXPECT_TRUE(locked->isChecked());  // a refusal keeps the choice to look at again

  confirms_ = true;
  QTest::mouseClick(child<QPushButton>(*window, "block"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_TRUE(blockedUntil("firefox-esr")) << message(*window);
  EXPECT_FALSE(locked->isChecked());
  EXPECT_FALSE(everyone->isChecked());

  // A block the person can end is not asked about.
  blockFromTheList(*window, "chat", /*"15 minutes"*/ 0);
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_TRUE(blockedUntil("org.example.Chat")) << message(*window);
}

TEST_F(WindowTest, ARefusedUnblockShowsTheReasonAndABadLengthIsRefusedInTheCommandsWords) {
  auto window = openWindow(socket());
  blockFromTheList(*window, "Firefox", /*"1 hour"*/ 2);
  auto* blocks = child<QTreeWidget>(*window, "blocks");
  ASSERT_TRUE(waitFor([&] { return blocks->topLevelItemCount() == 1; }));
  blocks->setCurrentItem(blocks->topLevelItem(0));
  QTest::mouseClick(child<QPushButton>(*window, "unblock"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  EXPECT_THAT(message(*window), HasSubstr("not authorized: org.pelmo.tey.unblock"));
  EXPECT_THAT(message(*window), HasSubstr("sudo tey-filter-ctl unblock firefox-esr"));
  EXPECT_TRUE(blockedUntil("firefox-esr").has_value());

  // No length at all is refused in the window's words, the command never asked.
  auto* length = child<QComboBox>(*window, "length");
  length->setCurrentIndex(length->count() - 2);
  child<QSpinBox>(*window, "hours")->setValue(0);
  child<QSpinBox>(*window, "minutes")->setValue(0);
  EXPECT_EQ(child<QLabel>(*window, "endPreview")->text().toStdString(), "");
  QTest::mouseClick(child<QPushButton>(*window, "block"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  EXPECT_THAT(message(*window), HasSubstr("Choose how long"));
  EXPECT_THAT(message(*window), ::testing::Not(HasSubstr("tey-filter-ctl:")));

  // A time already passed today on the clock picker is tomorrow's.
  choose(*window, "chat");
  length->setCurrentIndex(length->count() - 1);
  const QTime passed = QTime::currentTime().addSecs(-120);
  child<QTimeEdit>(*window, "until")->setTime(passed);
  QTest::mouseClick(child<QPushButton>(*window, "block"), Qt::LeftButton);
  ASSERT_TRUE(settled(*window));
  ASSERT_TRUE(blockedUntil("org.example.Chat").has_value()) << message(*window);
  const double left = (*blockedUntil("org.example.Chat") - RealTimeSource().now()).count();
  EXPECT_GT(left, 86400 - 3 * 3600) << message(*window);  // a zone's day may be 23 hours
  EXPECT_LT(left, 86400 + 3600);
}

TEST_F(WindowTest, AFilterThatIsNotRunningShowsTheBanner) {
  auto window = openWindow((dir_.path() / "nothing-listens").string());
  auto* banner = child<QLabel>(*window, "banner");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_THAT(banner->text().toStdString(), HasSubstr("sudo systemctl start tey-filter"));
}

// A filter that runs on the last list it read, its file broken, says so in the banner.
TEST_F(WindowTest, ABlockListTheFilterCannotReadShowsInTheBanner) {
  const auto other = (dir_.path() / "run/broken").string();
  ControlServer::Options options{other,   std::make_shared<DesktopUserAuthority>(),
                                 store_,  std::make_shared<RealTimeSource>(),
                                 nullptr, {}};
  options.configurationProblem = [] { return std::optional<std::string>("is a directory"); };
  auto started = ControlServer::start(std::move(options));
  ASSERT_TRUE(started.ok());
  auto window = openWindow(other);
  auto* banner = child<QLabel>(*window, "banner");
  EXPECT_TRUE(banner->isVisible());
  EXPECT_THAT(banner->text().toStdString(),
              HasSubstr("The block list cannot be read: " + store_->name() + " is a directory"));
  EXPECT_FALSE(child<QLabel>(*openWindow(socket()), "banner")->isVisible());
}

TEST_F(WindowTest, AMistypedSearchGetsTheCommandsSuggestions) {
  auto window = openWindow(socket());
  QTest::keyClicks(child<QLineEdit>(*window, "search"), "firefx-esr");
  auto* note = child<QLabel>(*window, "searchNote");
  EXPECT_TRUE(note->isVisible());
  EXPECT_THAT(note->text().toStdString(), HasSubstr("did you mean"));
  auto* apps = child<QListView>(*window, "applications");
  ASSERT_EQ(apps->model()->rowCount(), 1);
  EXPECT_EQ(apps->model()->index(0, 0).data().toString().toStdString(), "Firefox ESR");
}

TEST_F(WindowTest, TheFiltersDropsOfThisUsersProcessesShowAsTheyHappen) {
  auto window = openWindow(socket());
  ASSERT_TRUE(waitFor([&] { return server_->listeners() == 1; }));
  server_->publish("firefox-esr", ::getpid(), RealTimeSource().now() + WallDuration(600));
  auto* drops = child<QListWidget>(*window, "drops");
  ASSERT_TRUE(waitFor([&] { return drops->count() == 1; }));
  EXPECT_THAT(drops->item(0)->text().toStdString(), HasSubstr("Firefox ESR: blocked until"));
}

// The zone the test process words times in, for as long as it lives; the one before after.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) before_ = was;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

// A person whose time zone is not the filter's sees one clock, their own: in the answer to a
// block, in the list, in the row. The filter runs in another process, in another zone.
TEST_F(WindowTest, TimesAreInTheWindowsTimeZoneNotTheFilters) {
  // Thirteen and a half hours apart: neither the hour nor the minute can agree.
  constexpr const char* kFilterZone = "PST+8";
  constexpr const char* kWindowZone = "IST-5:30";
  const auto list = (dir_.path() / "other.plist").string();
  const auto control = (dir_.path() / "other/control").string();
  testing::SpawnedProgram filter(dir_.path().string(), {CONTROL_STAND_IN, control, list},
                                 {"", {std::string("TZ=") + kFilterZone}});
  ASSERT_TRUE(filter.waitFor("listening", false)) << filter.err();

  const LocalZone zone(kWindowZone);
  auto window = openWindow(control);
  blockFromTheList(*window, "fire", /*"2 hours"*/ 3);

  auto read = FileBlockListStore(list).read();
  ASSERT_TRUE(read.ok());
  const auto entries = blockedEntries(read.value());
  ASSERT_EQ(entries.size(), 1u);
  const WallTime until = entries.front().second;
  const WallTime at = RealTimeSource().now();
  const std::string ours = dayAndTimeText(until, at);
  const std::string theirs = [&] {
    const LocalZone filterZone(kFilterZone);
    return dayAndTimeText(until, at);
  }();
  ASSERT_NE(ours, theirs);

  EXPECT_THAT(message(*window), HasSubstr("firefox-esr: blocked until " + ours));
  EXPECT_THAT(message(*window), ::testing::Not(HasSubstr(theirs)));
  auto* blocks = child<QTreeWidget>(*window, "blocks");
  ASSERT_TRUE(waitFor([&] { return blocks->topLevelItemCount() == 1; })) << message(*window);
  EXPECT_EQ(blocks->topLevelItem(0)->text(1).toStdString(), ours);
  filter.signal(SIGTERM);
  EXPECT_EQ(filter.wait(), 0);
}

// Keyboard and screen readers: every control takes focus and says what it is.
TEST_F(WindowTest, EveryControlHasAnAccessibleNameAndTakesTheKeyboard) {
  auto window = openWindow(socket());
  int controls = 0;
  for (auto* widget : window->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(widget) ||
                         qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
                         qobject_cast<QAbstractItemView*>(widget) ||
                         qobject_cast<QTabWidget*>(widget);
    // Qt's own parts of a control (a combo box's popup, a line edit's clear button) are named
    // by their control.
    if (!control || widget->objectName().isEmpty()) continue;
    ++controls;
    EXPECT_FALSE(widget->accessibleName().isEmpty()) << widget->objectName().toStdString();
    EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0) << widget->objectName().toStdString();
  }
  EXPECT_GE(controls, 15);

  // A screen reader picks a length by selecting it in the open list ("Toggle"): it is chosen.
  auto* length = child<QComboBox>(*window, "length");
  length->showPopup();
  ASSERT_TRUE(waitFor([&] { return length->view()->isVisible(); }));
  length->view()->selectionModel()->select(length->model()->index(3, 0),
                                           QItemSelectionModel::ClearAndSelect);
  EXPECT_EQ(length->currentIndex(), 3);
  EXPECT_TRUE(waitFor([&] { return !length->view()->isVisible(); }));
}

}  // namespace
}  // namespace tey

int main(int argc, char** argv) {
  // The offscreen platform: no display is needed, here or in CI.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
