// The blocker's window on the Linux desktop: pick an application, choose how long, see what is
// blocked and for how long, end a block (the filter asks an administrator), schedules, and what
// was dropped lately. It only runs the command's verbs and listens to the filter's events; it
// writes no file of its own.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "common/time_source.h"
#include "platform/linux/gui/command_runner.h"
#include "presentation/face_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QMenu;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimeEdit;
class QTreeWidget;

namespace tey {

class AppListModel;
class EventStream;

struct WindowOptions {
  std::string control;  // the filter's socket; "" for the usual one
  RunWords run;         // the command; the Linux command on control when not given
  std::shared_ptr<const TimeSource> clock;  // the countdown's; the wall clock when not given
  bool filterInstalled = true;
  bool tray = true;  // an icon in the tray, where the desktop has one
  // Asks the person to confirm a block they cannot take back, said in one sentence; true to
  // go on. A modal question when not given.
  std::function<bool(QWidget* parent, const QString& sentence)> confirm;
};

// Thread-affine: lives on the application's thread.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // How often, while shown, the blocks and the filter's state are asked again (in ticks of
  // the one-second countdown).
  static constexpr int kRefreshTicks = 5;

  explicit MainWindow(WindowOptions options, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Asks for everything the window shows.
  void refreshAll();
  const FaceModel& model() const { return model_; }
  // Commands started and not yet answered.
  int pendingCommands() const;

 signals:
  // A command's answer was taken into the window (tests wait for it).
  void answered();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void build();
  // Each tab's page, its controls made and wired.
  QWidget* buildBlockTab();
  QWidget* buildBlockedTab();
  QWidget* buildSchedulesTab();
  QWidget* buildActivityTab();
  void buildTray();
  void refresh(Query query);
  void act(const FaceModel::Words& words, bool schedules);
  void tick();
  void showState();
  void showBlocks();
  void showSearch();
  void showRunning();
  void showSchedules();
  void showDrops();
  void showMessage(const std::string& text, bool refused);
  void blockChosen();
  std::vector<std::string> chosenApps() const;
  // Block follows the choice of applications; the end follows the length and the clock.
  void showChoice();
  // Unblock follows the chosen block, with why not beside it.
  void showUnblockable();
  std::string chosenLength() const;
  std::string selectedBlock() const;
  WallTime now() const { return clock_->now(); }

  WindowOptions options_;
  std::shared_ptr<const TimeSource> clock_;
  FaceModel model_;
  CommandRunner* runner_ = nullptr;
  EventStream* events_ = nullptr;
  AppListModel* appList_ = nullptr;
  QTimer tick_;
  int ticks_ = 0;
  bool shownOnce_ = false;

  QLabel* banner_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLineEdit* search_ = nullptr;
  QLabel* searchNote_ = nullptr;
  QListView* apps_ = nullptr;
  QComboBox* length_ = nullptr;
  // The length list's two last entries, which show their pickers.
  static constexpr const char* kCustomLength = "custom length";
  static constexpr const char* kCustomUntil = "custom until";
  QWidget* custom_ = nullptr;  // the pickers below
  QSpinBox* hours_ = nullptr;
  QSpinBox* minutes_ = nullptr;
  QTimeEdit* until_ = nullptr;
  QCheckBox* locked_ = nullptr;
  QCheckBox* everyone_ = nullptr;
  QPushButton* block_ = nullptr;
  QLabel* endPreview_ = nullptr;
  QTreeWidget* blocks_ = nullptr;
  QLabel* noBlocks_ = nullptr;
  QPushButton* extend_ = nullptr;
  QPushButton* unblock_ = nullptr;
  QLabel* noUnblock_ = nullptr;
  QListWidget* schedules_ = nullptr;
  QLineEdit* scheduleIds_ = nullptr;
  QLineEdit* scheduleOn_ = nullptr;
  QLineEdit* scheduleFor_ = nullptr;
  QLineEdit* scheduleName_ = nullptr;
  QTreeWidget* running_ = nullptr;
  QListWidget* drops_ = nullptr;
  QLabel* message_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayBlockMenu_ = nullptr;
};

}  // namespace tey
