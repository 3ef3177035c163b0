/*
 * Builds the window's tabs and tray and keeps them in step with the filter. Questions and actions
 * are lists of words that runner_ runs off this thread: refresh gives the answer to model_ and
 * redraws the views that depend on it, while act shows the outcome and asks for the blocks again.
 * Drops arrive through events_ and lead to a refresh of the blocks too. The lists are drawn from
 * model_, so tick can move the countdown on without asking, and it asks anew only now and then
 * while the window is visible.
 */
#include "platform/linux/gui/main_window.h"

#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStringListModel>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "companion/control_protocol.h"
#include "companion/ctl_time.h"
#include "companion/user_names.h"
#include "platform/linux/gui/app_list_model.h"
#include "platform/linux/gui/event_stream.h"
#include "platform/linux/gui/usage_tab.h"

namespace tey {

namespace {

// Whose a block is, as its row says it: the person's own, another user's, or nothing for
// everyone's.
std::string whoseText(const std::string& forUser) {
  // The text is appended to a row's time left, hence the leading "; ". In a window run by user
  // "a", a block for "a" gives "; yours alone" and one for "b" gives "; b's alone". The comparison
  // is by name, and the process's own name is looked up once.
  if (forUser.empty()) return "";
  static const std::string me = userNameOf(static_cast<std::uint32_t>(::getuid()));
  return forUser == me ? "; yours alone" : "; " + forUser + "'s alone";
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Every control has a name that screen readers say and that tests find it by.
template <typename W>
W* named(W* widget, const char* objectName, const QString& accessibleName) {
  // Gives the widget back with its own type, so that a new widget can be made, named and stored in
  // one expression.
  widget->setObjectName(QString::fromLatin1(objectName));
  widget->setAccessibleName(accessibleName);
  return widget;
}

QLabel* labelFor(const QString& text, QWidget* buddy) {
  auto* label = new QLabel(text);
  // The buddy is what takes the focus when the label's "&" letter is pressed.
  label->setBuddy(buddy);
  return label;
}

// Applications, one a row: the name takes the room, the other columns what they need.
QTreeWidget* applicationTable(const QStringList& columns) {
  auto* table = new QTreeWidget;
  table->setHeaderLabels(QStringList{QObject::tr("Application")} + columns);
  table->setRootIsDecorated(false);
  table->header()->setStretchLastSection(false);
  table->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Column 0 is the application, so the given columns are numbered from 1 and the last one is
  // columns.size(): two titles make columns 1 and 2.
  for (int i = 1; i <= columns.size(); ++i) {
    table->header()->setSectionResizeMode(i, QHeaderView::ResizeToContents);
  }
  return table;
}

}  // namespace

MainWindow::MainWindow(WindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<const RealTimeSource>()),
      model_(CommandPlatform::linux) {
  if (!options_.run) options_.run = linuxCommand(options_.control);
  // Must exist before build, which hands *runner_ to the usage tab.
  runner_ = new CommandRunner(options_.run, this);
  events_ = new EventStream(options_.control.empty() ? kControlSocketPath : options_.control, this);
  connect(events_, &EventStream::eventLine, this, [this](const std::string& line) {
    model_.onEvent(line, now());
    showDrops();
    // A drop may come from a block that began elsewhere (a schedule, the command).
    refresh(Query::blocks);
  });
  model_.setInstalled(options_.filterInstalled);
  // Only the interval is set here. showEvent starts the timer, so a window that was never shown
  // does not tick.
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &MainWindow::tick);
  build();
  if (options_.tray) buildTray();
}

MainWindow::~MainWindow() = default;

int MainWindow::pendingCommands() const { return runner_->pending(); }

void MainWindow::build() {
  setWindowTitle(tr("Tey Filter"));
  setWindowIcon(QIcon::fromTheme(QStringLiteral("com.pelmo.tey"),
                                 QIcon::fromTheme(QStringLiteral("network-offline"))));
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);

  banner_ = named(new QLabel, "banner", tr("Filter state"));
  banner_->setWordWrap(true);
  banner_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The theme's own highlight, so the banner reads in light and dark alike.
  banner_->setAutoFillBackground(true);
  banner_->setBackgroundRole(QPalette::Highlight);
  banner_->setForegroundRole(QPalette::HighlightedText);
  banner_->setMargin(8);
  banner_->hide();
  layout->addWidget(banner_);

  tabs_ = named(new QTabWidget, "tabs", tr("Views"));
  layout->addWidget(tabs_, 1);

  tabs_->addTab(buildBlockTab(), tr("Bloc&k an application"));
  tabs_->addTab(buildBlockedTab(), tr("Blocked &now"));
  tabs_->addTab(buildSchedulesTab(), tr("S&chedules"));
  auto* activityPage = buildActivityTab();
  tabs_->addTab(activityPage, tr("Ac&tivity"));
  tabs_->addTab(new UsageTab(*runner_), tr("Usa&ge"));
  // tick asks for the state and the blocks but not for the running applications, so opening their
  // tab is what brings that list up to date.
  connect(tabs_, &QTabWidget::currentChanged, this, [this, activityPage](int) {
    if (tabs_->currentWidget() == activityPage) refresh(Query::running);
  });

  message_ = named(new QLabel, "message", tr("Answer"));
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(message_);

  setCentralWidget(central);
  resize(720, 520);
}

// Block: the installed applications, and how long.
QWidget* MainWindow::buildBlockTab() {
  auto* blockPage = new QWidget;
  auto* blockLayout = new QVBoxLayout(blockPage);
  search_ = named(new QLineEdit, "search", tr("Search applications"));
  search_->setPlaceholderText(tr("Name or ID, such as Firefox"));
  search_->setClearButtonEnabled(true);
  auto* searchRow = new QHBoxLayout;
  searchRow->addWidget(labelFor(tr("&Search:"), search_));
  searchRow->addWidget(search_, 1);
  blockLayout->addLayout(searchRow);
  searchNote_ = named(new QLabel, "searchNote", tr("Search note"));
  searchNote_->hide();
  blockLayout->addWidget(searchNote_);
  appList_ = new AppListModel(this);
  apps_ = named(new QListView, "applications", tr("Installed applications"));
  apps_->setModel(appList_);
  // The view takes one row's size for the others, so laying out a long list does not ask the model
  // for each row's icon.
  apps_->setUniformItemSizes(true);
  apps_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  apps_->setIconSize(QSize(24, 24));
  blockLayout->addWidget(apps_, 1);
  auto* lengthRow = new QHBoxLayout;
  length_ = named(new QComboBox, "length", tr("Block for"));
  // The label is what the person reads; the item's data is the length as the command takes it,
  // which chosenLength passes on. The two custom items carry a marker there instead, and
  // chosenLength then reads the pickers.
  for (const auto& preset : blockPresets()) length_->addItem(q(preset.label), q(preset.text));
  length_->addItem(tr("Custom length…"), QString::fromLatin1(kCustomLength));
  length_->addItem(tr("Until a time…"), QString::fromLatin1(kCustomUntil));
  // An index, so it depends on the order of blockPresets: a preset added or moved before the third
  // changes the length the window opens with.
  length_->setCurrentIndex(2);  // an hour
  // Pickers, not a text field: every value they hold is a length or a time the command takes.
  hours_ = named(new QSpinBox, "hours", tr("Custom length, hours"));
  // Up to 168 hours. With the minutes' top of 55 the longest custom length is 168 h 55 min.
  hours_->setRange(0, 7 * 24);
  hours_->setSuffix(tr(" h"));
  minutes_ = named(new QSpinBox, "minutes", tr("Custom length, minutes"));
  minutes_->setRange(0, 55);
  minutes_->setSingleStep(5);
  minutes_->setSuffix(tr(" min"));
  // The hours start at 0, so the custom length first reads 45 minutes.
  minutes_->setValue(45);
  until_ = named(new QTimeEdit, "until", tr("Blocked until the time"));
  until_->setDisplayFormat(QStringLiteral("HH:mm"));
  until_->setTime(QTime(18, 0));
  // A spin box's own text field is what has focus: it speaks with its picker's name.
  for (QAbstractSpinBox* picker :
       {static_cast<QAbstractSpinBox*>(hours_), static_cast<QAbstractSpinBox*>(minutes_),
        static_cast<QAbstractSpinBox*>(until_)}) {
    if (auto* edit = picker->findChild<QLineEdit*>())
      edit->setAccessibleName(picker->accessibleName());
  }
  // This holder stays in the row when all its pickers are hidden and takes the spare width, so the
  // controls after it do not move as pickers come and go.
  custom_ = new QWidget;
  auto* customRow = new QHBoxLayout(custom_);
  customRow->setContentsMargins(0, 0, 0, 0);
  customRow->addWidget(hours_);
  customRow->addWidget(minutes_);
  customRow->addWidget(until_);
  locked_ =
      named(new QCheckBox(tr("&Lock: no one can end it early")), "locked", tr("Lock the block"));
  everyone_ = named(new QCheckBox(tr("For e&veryone")), "everyone",
                    tr("Block for every user of this computer (asks for an administrator)"));
  everyone_->setToolTip(
      tr("Without it the block is yours alone; for everyone it asks for an administrator"));
  block_ = named(new QPushButton(tr("&Block")), "block", tr("Block the chosen applications"));
  block_->setDefault(true);
  block_->setEnabled(false);  // until an application is chosen
  endPreview_ = named(new QLabel, "endPreview", tr("The block ends"));
  lengthRow->addWidget(labelFor(tr("Block &for:"), length_));
  lengthRow->addWidget(length_);
  lengthRow->addWidget(custom_, 1);
  lengthRow->addWidget(locked_);
  lengthRow->addWidget(everyone_);
  lengthRow->addWidget(block_);
  blockLayout->addLayout(lengthRow);
  blockLayout->addWidget(endPreview_);

  connect(search_, &QLineEdit::textChanged, this, &MainWindow::showSearch);
  connect(search_, &QLineEdit::returnPressed, this, [this] { apps_->setFocus(); });
  // Shows the pickers that the chosen item needs and gives one of them the focus. A preset needs
  // none, so both tests are false and all three are hidden.
  const auto showPickers = [this] {
    const auto kind = length_->currentData().toString();
    const bool length = kind == QLatin1String(kCustomLength);
    const bool until = kind == QLatin1String(kCustomUntil);
    hours_->setVisible(length);
    minutes_->setVisible(length);
    until_->setVisible(until);
    if (length) hours_->setFocus();
    if (until) until_->setFocus();
    showChoice();
  };
  // Run once by hand, because the index was set before the signal is connected below. It ends in
  // showChoice, which reads the list, the length, the Block button and the preview label, so all
  // of them must be made before this call.
  showPickers();
  connect(length_, &QComboBox::currentIndexChanged, this, showPickers);
  connect(hours_, &QSpinBox::valueChanged, this, &MainWindow::showChoice);
  connect(minutes_, &QSpinBox::valueChanged, this, &MainWindow::showChoice);
  connect(until_, &QTimeEdit::timeChanged, this, &MainWindow::showChoice);
  // The selection model is made by setModel, so this connection has to come after it. Setting
  // another model later would leave the connection on the old selection.
  connect(apps_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &MainWindow::showChoice);
  // Assistive technology picks from the open list by selecting an item ("Toggle") without
  // moving to it, which Qt's combo box would take only from a click: that choice counts as one.
  // Arrow keys move and select together, and keep the list open as always.
  connect(length_->view()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected) {
            // A selection that changes while the list is closed is no choice made from it.
            if (selected.indexes().isEmpty() || !length_->view()->isVisible()) return;
            const QModelIndex chosen = selected.indexes().front();
            if (chosen == length_->view()->currentIndex()) return;
            // This sets off showPickers through currentIndexChanged, as a click would, so the
            // pickers and the preview follow.
            length_->setCurrentIndex(chosen.row());
            length_->hidePopup();
          });
  connect(block_, &QPushButton::clicked, this, &MainWindow::blockChosen);
  // Activating a row (a double click, Enter) chooses it; only Block blocks.
  connect(apps_, &QListView::activated, this, [this](const QModelIndex& index) {
    // Replaces the selection: of several chosen rows only the activated one stays chosen.
    apps_->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    block_->setFocus();
  });

  return blockPage;
}

// Blocked now: a live countdown.
QWidget* MainWindow::buildBlockedTab() {
  auto* blockedPage = new QWidget;
  auto* blockedLayout = new QVBoxLayout(blockedPage);
  noBlocks_ = named(new QLabel(tr("No application is blocked.")), "noBlocks", tr("No blocks"));
  blockedLayout->addWidget(noBlocks_);
  // showBlocks fills these columns by number: 0 the name, 1 the end, 2 the time left. Column 0
  // also carries the block's ID under Qt::UserRole, which selectedBlock reads.
  blocks_ =
      named(applicationTable({tr("Until"), tr("Time left")}), "blocks", tr("Blocked applications"));
  blockedLayout->addWidget(blocks_, 1);
  auto* blockedButtons = new QHBoxLayout;
  extend_ = named(new QPushButton(tr("&Extend by 30 minutes")), "extend",
                  tr("Extend the chosen block by 30 minutes"));
  unblock_ =
      named(new QPushButton(tr("&Unblock")), "unblock", tr("Unblock the chosen application"));
  noUnblock_ = named(new QLabel, "noUnblock", tr("Why it cannot be unblocked"));
  noUnblock_->setWordWrap(true);
  blockedButtons->addWidget(noUnblock_, 1);
  blockedButtons->addWidget(extend_);
  blockedButtons->addWidget(unblock_);
  blockedLayout->addLayout(blockedButtons);
  // The block is looked up at the click, not when the button is made. The ID may be empty when no
  // row counts as chosen; a problem noted in the words is shown by act, which then runs nothing.
  connect(extend_, &QPushButton::clicked, this,
          [this] { act(model_.extendWords(selectedBlock(), "30m", now()), false); });
  connect(unblock_, &QPushButton::clicked, this,
          [this] { act(FaceModel::unblockWords(selectedBlock()), false); });
  // This also fires while showBlocks empties and refills the list, when the rows are incomplete.
  // showBlocks therefore calls showUnblockable itself once it is done.
  connect(blocks_, &QTreeWidget::currentItemChanged, this, &MainWindow::showUnblockable);

  return blockedPage;
}

QWidget* MainWindow::buildSchedulesTab() {
  auto* schedulePage = new QWidget;
  auto* scheduleLayout = new QVBoxLayout(schedulePage);
  schedules_ = named(new QListWidget, "schedules", tr("Schedules"));
  scheduleLayout->addWidget(schedules_, 1);
  auto* form = new QFormLayout;
  scheduleIds_ = named(new QLineEdit, "scheduleIds", tr("Applications to schedule"));
  scheduleIds_->setPlaceholderText(tr("Application IDs, separated by spaces"));
  // The list of IDs starts empty, and refresh fills it when the installed applications arrive.
  // refresh casts the completer's model to QStringListModel, so another kind of model here needs a
  // change there.
  scheduleIds_->setCompleter(new QCompleter(new QStringListModel(this), this));
  scheduleOn_ = named(new QLineEdit, "scheduleOn", tr("When the block starts"));
  scheduleOn_->setPlaceholderText(tr("Mon..Fri 09:00"));
  scheduleFor_ = named(new QLineEdit, "scheduleFor", tr("How long the block lasts"));
  scheduleFor_->setPlaceholderText(tr("3h"));
  scheduleName_ = named(new QLineEdit, "scheduleName", tr("Schedule name"));
  scheduleName_->setPlaceholderText(tr("optional, such as work"));
  form->addRow(tr("&Applications:"), scheduleIds_);
  form->addRow(tr("&On:"), scheduleOn_);
  form->addRow(tr("&For:"), scheduleFor_);
  form->addRow(tr("Na&me:"), scheduleName_);
  scheduleLayout->addLayout(form);
  auto* scheduleButtons = new QHBoxLayout;
  auto* addSchedule =
      named(new QPushButton(tr("A&dd schedule")), "addSchedule", tr("Add schedule"));
  auto* removeSchedule = named(new QPushButton(tr("&Remove schedule")), "removeSchedule",
                               tr("Remove the chosen schedule"));
  scheduleButtons->addStretch(1);
  scheduleButtons->addWidget(addSchedule);
  scheduleButtons->addWidget(removeSchedule);
  scheduleLayout->addLayout(scheduleButtons);
  connect(addSchedule, &QPushButton::clicked, this, [this] {
    // Skipping empty parts lets spaces be doubled or trail: "a  b " gives the two IDs "a" and "b".
    const auto ids = scheduleIds_->text().split(' ', Qt::SkipEmptyParts);
    std::vector<std::string> list;
    for (const auto& id : ids) list.push_back(id.toStdString());
    act(FaceModel::scheduleAddWords(list, scheduleOn_->text().trimmed().toStdString(),
                                    scheduleFor_->text().trimmed().toStdString(),
                                    scheduleName_->text().trimmed().toStdString()),
        true);
  });
  // With no current row, or with the "No block is scheduled." row that carries no name, an empty
  // name is passed on.
  connect(removeSchedule, &QPushButton::clicked, this, [this] {
    const auto* item = schedules_->currentItem();
    act(FaceModel::scheduleRemoveWords(item ? item->data(Qt::UserRole).toString().toStdString()
                                            : std::string()),
        true);
  });

  return schedulePage;
}

// Activity: who is online now, and what was dropped.
QWidget* MainWindow::buildActivityTab() {
  auto* activityPage = new QWidget;
  auto* activityLayout = new QVBoxLayout(activityPage);
  running_ = named(applicationTable({tr("Connections"), tr("State")}), "running",
                   tr("Running applications"));
  drops_ = named(new QListWidget, "drops", tr("Recent drops"));
  activityLayout->addWidget(labelFor(tr("Running applications with connections:"), running_));
  activityLayout->addWidget(running_, 1);
  activityLayout->addWidget(labelFor(tr("Recently stopped connections:"), drops_));
  activityLayout->addWidget(drops_, 1);

  return activityPage;
}

void MainWindow::buildTray() {
  // Without a tray, tray_ and trayBlockMenu_ stay unset; the code that uses them elsewhere tests
  // for that first.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  auto* menu = new QMenu(this);
  menu->addAction(tr("Show Tey Filter"), this, [this] {
    show();
    raise();
    activateWindow();
  });
  trayBlockMenu_ = menu->addMenu(tr("Block for 1 hour"));
  // The menu opens with the entries showRunning last put there, and is filled again when this
  // answer arrives, perhaps while it is open.
  connect(trayBlockMenu_, &QMenu::aboutToShow, this, [this] { refresh(Query::running); });
  menu->addSeparator();
  // With the icon in the tray, closeEvent only hides the window, so the menu needs its own way to
  // end the program.
  menu->addAction(tr("Quit"), qApp, &QApplication::quit);
  tray_->setContextMenu(menu);
  tray_->setToolTip(tr("Tey Filter: nothing blocked"));
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) setVisible(!isVisible());
  });
  tray_->show();
}

// The five questions are separate runs on a pool of four threads, so their answers may come in any
// order. Each view must cope with the others' data not being there yet.
void MainWindow::refreshAll() {
  for (const Query query :
       {Query::state, Query::blocks, Query::installed, Query::schedules, Query::running}) {
    refresh(query);
  }
}

void MainWindow::refresh(Query query) {
  // The answer is handled on the window's thread, so model_ and the widgets need no lock. The
  // model takes it first, because the show methods draw from the model and not from the run.
  runner_->run(FaceModel::wordsFor(query), [this, query](const CommandRun& run) {
    model_.take(query, run);
    switch (query) {
      case Query::state:
        showState();
        break;
      case Query::blocks:
        showBlocks();
        break;
      case Query::installed:
        // The installed applications also give the blocks their names and icons, so both views are
        // redrawn. showSearch clears the selection, so an answer to this question undoes a choice
        // made in the list.
        showSearch();
        showBlocks();
        if (auto* completer = scheduleIds_->completer()) {
          QStringList ids;
          for (const auto& app : model_.installed()) ids << q(app.id);
          static_cast<QStringListModel*>(completer->model())->setStringList(ids);
        }
        break;
      case Query::running:
        showRunning();
        break;
      case Query::schedules:
        showSchedules();
        break;
    }
    // Sent after the redraw, so whoever waits for it finds the views up to date with this answer.
    emit answered();
  });
}

void MainWindow::act(const FaceModel::Words& words, bool schedules) {
  // Words with a problem are never run: the problem itself is shown as the refusal.
  if (!words.problem.empty()) {
    showMessage(words.problem, true);
    return;
  }
  showMessage(tr("Asking the filter…").toStdString(), false);
  runner_->run(words.words, [this, schedules](const CommandRun& run) {
    const auto outcome = FaceModel::outcomeOf(run);
    showMessage(outcome.message, !outcome.done);
    // Asked after a refusal too, so the list shows what the filter holds and not what was
    // requested. These questions are only started here: the signal below comes before their
    // answers, and pendingCommands counts them meanwhile.
    refresh(Query::blocks);
    if (schedules) refresh(Query::schedules);
    emit answered();
  });
}

void MainWindow::showMessage(const std::string& text, bool refused) {
  message_->setText(q(text));
  // A label's accessible name is all a screen reader reads of it: the answer goes in it.
  message_->setAccessibleName(tr("Answer: ") + q(text));
  message_->setAccessibleDescription(refused ? tr("refused") : tr("done"));
}

std::vector<std::string> MainWindow::chosenApps() const {
  // Only what the person selected: the row under the cursor alone is no choice.
  std::vector<std::string> ids;
  for (const auto& index : apps_->selectionModel()->selectedIndexes()) {
    if (const auto* app = appList_->row(index.row())) ids.push_back(app->id);
  }
  return ids;
}

void MainWindow::blockChosen() {
  // Everything is read once, before the question. The message box runs its own event loop, in
  // which answers still arrive and may clear the selection; what is blocked must be what the
  // person was asked about.
  const auto ids = chosenApps();
  const auto length = chosenLength();
  const bool locked = locked_->isChecked();
  const bool everyone = everyone_->isChecked();
  // Without a sentence there is nothing to confirm, and the block goes ahead unasked.
  if (const auto sentence = model_.confirmationFor(ids, length, locked, everyone, now())) {
    const QString asked = q(*sentence) + tr(". Block?");
    // A confirm function in the options takes the place of the message box. The box has No as its
    // default button, so Enter pressed by habit blocks nothing.
    const bool yes = options_.confirm ? options_.confirm(this, asked)
                                      : QMessageBox::question(this, tr("Block"), asked,
                                                              QMessageBox::Yes | QMessageBox::No,
                                                              QMessageBox::No) == QMessageBox::Yes;
    if (!yes) {
      showMessage(tr("Nothing was blocked.").toStdString(), false);
      return;
    }
  }
  const auto words = model_.blockWords(ids, length, locked, everyone);
  // A lock or a block for everyone is chosen for one block, never carried to the next.
  if (words.problem.empty()) {
    // Cleared as soon as the words are sound, before the filter has answered. When they have a
    // problem, or the person said no above, both boxes stay as they were for the next try.
    locked_->setChecked(false);
    everyone_->setChecked(false);
  }
  act(words, false);
}

void MainWindow::showChoice() {
  if (!block_) return;
  block_->setEnabled(!chosenApps().empty());
  // One reading of the clock serves both the end and its wording. tick calls this too, so the
  // preview moves on: with an hour chosen it says 15:10 at 14:10 and 15:11 a minute later. A
  // length without an end leaves the label empty.
  const WallTime at = now();
  const auto end = FaceModel::endOf(chosenLength(), at);
  endPreview_->setText(end ? tr("Blocked until %1").arg(q(dayAndTimeText(*end, at))) : QString());
}

void MainWindow::showUnblockable() {
  const auto id = selectedBlock();
  std::string why;
  if (!id.empty()) {
    for (const auto& row : model_.blocks(now())) {
      if (row.id == id) why = FaceModel::whyNoUnblock(row);
    }
  }
  // No chosen block disables the button and leaves the note empty; a reason disables it and is
  // shown; a chosen block without a reason enables it.
  unblock_->setEnabled(!id.empty() && why.empty());
  noUnblock_->setText(q(why));
}

std::string MainWindow::chosenLength() const {
  const auto chosen = length_->currentData().toString();
  // The markers are tested first, as they are no lengths the command could take. An until time
  // also needs the present moment, since an hour and a minute alone do not say which day.
  if (chosen == QLatin1String(kCustomLength)) return lengthText(hours_->value(), minutes_->value());
  if (chosen == QLatin1String(kCustomUntil))
    return untilText(until_->time().hour(), until_->time().minute(), now());
  return chosen.toStdString();
}

std::string MainWindow::selectedBlock() const {
  const auto* item = blocks_->currentItem();
  // A block that stands alone counts as chosen without a click. With two or more rows and none
  // current the answer is empty.
  if (!item && blocks_->topLevelItemCount() == 1) item = blocks_->topLevelItem(0);
  return item ? item->data(0, Qt::UserRole).toString().toStdString() : std::string();
}

void MainWindow::showState() {
  const auto banner = model_.banner();
  banner_->setText(q(banner));
  banner_->setAccessibleName(tr("Filter state: ") + q(banner));
  banner_->setVisible(!banner.empty());
  // Also how a lost event connection comes back: the state is asked again while the window is
  // visible, and each answer that says running connects anew if need be.
  if (model_.state() == FilterState::running) events_->ensureConnected();
}

void MainWindow::showBlocks() {
  const WallTime at = now();
  const auto rows = model_.blocks(at);
  // Read before clear below, which drops the current row. A lone block counts as selected here, so
  // it becomes the current row if another joins it.
  const auto selected = selectedBlock();
  // The same blocks in the same order: only the words change, and the selection stays.
  bool same = blocks_->topLevelItemCount() == static_cast<int>(rows.size());
  // Compared by ID and position: a list of a, b that becomes b, a is rebuilt. When the counts
  // differ the loop does not start, so topLevelItem is not asked for a row that is not there.
  for (std::size_t i = 0; same && i < rows.size(); ++i) {
    same = blocks_->topLevelItem(static_cast<int>(i))->data(0, Qt::UserRole).toString() ==
           q(rows[i].id);
  }
  if (!same) {
    blocks_->clear();
    for (const auto& row : rows) {
      auto* item = new QTreeWidgetItem(blocks_);
      item->setData(0, Qt::UserRole, q(row.id));
      if (row.id == selected) blocks_->setCurrentItem(item);
    }
  }
  // Runs after a rebuild and without one; either way there is now one item for each row, in the
  // same order. This is what moves the countdown on at each tick.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto* item = blocks_->topLevelItem(static_cast<int>(i));
    const auto& row = rows[i];
    // The installed applications may come after the blocks: names and icons follow them.
    const QVariant shown = item->data(0, Qt::UserRole + 1);
    // The icon's name is kept beside the ID, so that the lookup is made when it changes and not at
    // each tick. An unset value reads as an empty string, so without the isValid test a row with
    // an empty icon name would never get the plain icon.
    if (!shown.isValid() || shown.toString() != q(row.icon)) {
      item->setData(0, Qt::UserRole + 1, q(row.icon));
      item->setIcon(0, AppListModel::iconFor(row.icon));
    }
    item->setText(0, q(row.name));
    item->setToolTip(0, q(row.id));
    item->setText(1, q(row.endText));
    item->setText(
        2, q(row.leftText + (row.heldLonger ? " (the clock was set forward)" : "") +
             (row.managed ? "; set by your administrator's policy" : "") + whoseText(row.forUser)));
  }
  noBlocks_->setVisible(rows.empty());
  extend_->setEnabled(!rows.empty());
  showUnblockable();
  const auto nearest = nearestEnd(rows);
  const QString summary = nearest ? q(*nearest) : tr("nothing blocked");
  // Tab 1 is "Blocked now" by the order in which build adds the tabs; a tab put before it means a
  // new number here.
  tabs_->setTabToolTip(1, summary);
  if (tray_) tray_->setToolTip(tr("Tey Filter: ") + summary);
}

void MainWindow::showSearch() {
  const auto found = model_.search(search_->text().trimmed().toStdString());
  // An empty search with no rows, as before the installed applications have arrived, gets no note.
  searchNote_->setVisible(found.suggestions || (found.rows.empty() && !search_->text().isEmpty()));
  searchNote_->setText(found.suggestions ? tr("No application matches; did you mean:")
                                         : tr("No installed application matches."));
  // Nothing is chosen for the person: a new list starts with nothing selected.
  appList_->setRows(found.rows);
  apps_->selectionModel()->clearSelection();
  // Called by hand: the model's reset drops the selection without a selectionChanged signal, so
  // Block could otherwise stay enabled with nothing chosen.
  showChoice();
}

void MainWindow::showRunning() {
  running_->clear();
  const WallTime at = now();
  for (const auto& row : model_.running()) {
    auto* item = new QTreeWidgetItem(running_);
    item->setText(0, q(row.name));
    item->setToolTip(0, q(row.id));
    item->setIcon(0, AppListModel::iconFor(row.icon));
    item->setText(1, QString::number(row.connections));
    // The end is compared with the present time, because a block may have run out since the model
    // was filled; such an application reads as allowed.
    item->setText(2, row.blockedUntil && *row.blockedUntil > at
                         ? tr("blocked until ") + q(dayAndTimeText(*row.blockedUntil, at))
                         : tr("allowed"));
  }
  if (!trayBlockMenu_) return;
  trayBlockMenu_->clear();
  for (const auto& row : model_.running()) {
    // An application under a block that still runs is left out of the menu.
    if (row.blockedUntil && *row.blockedUntil > at) continue;
    // The ID is copied into the action, which lives on in the menu after the loop has moved to the
    // next row.
    trayBlockMenu_->addAction(AppListModel::iconFor(row.icon), q(row.name), this,
                              [this, id = row.id] { act(model_.blockWords({id}, "1h"), false); });
  }
  if (trayBlockMenu_->isEmpty())
    trayBlockMenu_->addAction(tr("No application is online"))->setEnabled(false);
}

void MainWindow::showSchedules() {
  schedules_->clear();
  for (const auto& row : model_.schedules(now())) {
    auto* item = new QListWidgetItem(q(row.text), schedules_);
    // The name is what the Remove button passes on; the text is only for reading.
    item->setData(Qt::UserRole, q(row.name));
  }
  if (schedules_->count() == 0) {
    auto* item = new QListWidgetItem(tr("No block is scheduled."), schedules_);
    // Without flags the row can be neither selected nor made a choice by a click.
    item->setFlags(Qt::NoItemFlags);
  }
}

void MainWindow::showDrops() {
  drops_->clear();
  for (const auto& row : model_.drops(now())) {
    // Given the list as its parent, the item adds itself and belongs to the list, which deletes it
    // in clear.
    new QListWidgetItem(AppListModel::iconFor(row.icon), q(row.text), drops_);
  }
}

void MainWindow::tick() {
  // Both redraw from what the window already holds, so a tick by itself costs no command.
  showBlocks();
  showChoice();
  // Hidden, the tray's words are kept current and nothing is asked.
  if (!isVisible()) return;
  // Hidden ticks return above and are not counted. Only the state and the blocks are asked for
  // here: the installed applications are asked for when the window is shown, the schedules at the
  // first showing and after an edit of them.
  if (++ticks_ % kRefreshTicks == 0) {
    refresh(Query::state);
    refresh(Query::blocks);
  }
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shownOnce_) {
    shownOnce_ = true;
    // A person opens the window to find an application: the search takes the keys at once.
    search_->setFocus();
    refreshAll();
  } else {
    // Applications installed meanwhile show when the window is opened again.
    for (const Query query : {Query::state, Query::blocks, Query::installed}) refresh(query);
  }
  // Also sets the interval back to a second after hideEvent has stretched it to a minute.
  tick_.start(1000);
}

void MainWindow::hideEvent(QHideEvent* event) {
  // Hidden, the window asks nothing; a tray's time left moves on by the minute.
  if (tray_) {
    tick_.start(60 * 1000);
  } else {
    // Without a tray there is nothing left to keep current, and showEvent starts the timer again.
    tick_.stop();
  }
  QMainWindow::hideEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // With a tray icon, closing the window keeps the icon; without one, it quits.
  if (tray_ && tray_->isVisible()) {
    // The icon has to be visible, or a hidden window would have no way back. Ignoring the event
    // tells Qt that the close is refused, so the window is hidden and not closed.
    hide();
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

}  // namespace tey
