// tey-filter-gui: the blocker's window and tray icon on the Linux desktop. It runs as the person
// at the desktop and changes blocks only through the running filter, as the command does.
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

#include "platform/linux/gui/main_window.h"

int main(int argc, char** argv) {
  if (::geteuid() == 0) {
    std::fputs(
        "tey-filter-gui: runs as the person at the desktop, not as root (the filter asks an "
        "administrator when one is needed); as root, use tey-filter-ctl\n",
        stderr);
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tey-filter-gui"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tey Filter"));
  QApplication::setApplicationVersion(QStringLiteral(TEY_VERSION));
  // The desktop file's ID: docks and the Wayland compositor match the window to it.
  QApplication::setDesktopFileName(QStringLiteral("com.pelmo.tey"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Block applications' network connections for a while."));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption control(QStringLiteral("control"),
                                   QStringLiteral("The filter's control socket."),
                                   QStringLiteral("PATH"));
  const QCommandLineOption hidden(QStringLiteral("hidden"),
                                  QStringLiteral("Start with the tray icon only."));
  const QCommandLineOption noTray(QStringLiteral("no-tray"),
                                  QStringLiteral("Show no tray icon; closing the window quits."));
  parser.addOptions({control, hidden, noTray});
  parser.process(app);

  tey::WindowOptions options;
  options.control = parser.value(control).toStdString();
  options.tray = !parser.isSet(noTray);
  // The filter's program is installed beside this one.
  options.filterInstalled =
      QFileInfo(QApplication::applicationDirPath() + QStringLiteral("/tey-filter-host")).isFile();
  tey::MainWindow window(options);
  const bool trayShown = options.tray && QSystemTrayIcon::isSystemTrayAvailable();
  QApplication::setQuitOnLastWindowClosed(!trayShown);
  if (parser.isSet(hidden) && trayShown) {
    window.refreshAll();
  } else {
    window.show();
  }
  return QApplication::exec();
}
