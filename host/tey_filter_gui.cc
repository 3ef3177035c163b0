// tey-filter-gui: the blocker's window and tray icon on the Linux desktop. It runs as the person
// at the desktop and changes blocks only through the running filter, as the command does.
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/linux/gui/main_window.h"

namespace {

constexpr const char* kUsage =
    "usage: tey-filter-gui [--control SOCKET] [--hidden] [--no-tray]\n"
    "       tey-filter-gui --help | --version\n"
    "\n"
    "The window of tey: block an application for a while, see the blocks and the time left,\n"
    "end one (an administrator allows it), schedule blocks, and see what was stopped lately.\n"
    "\n"
    "  --control SOCKET  ask the filter on this socket instead of /run/tey-filter/control\n"
    "  --hidden          start with the tray icon only (where the desktop shows one)\n"
    "  --no-tray         show no tray icon; closing the window quits\n"
    "  --help            this help\n"
    "  --version         the version\n";

}  // namespace

int main(int argc, char** argv) {
  tey::WindowOptions options;
  bool hidden = false;
  // Read before Qt starts, so that --help needs no display.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::puts("tey-filter-gui " TEY_VERSION);
      return 0;
    } else if (arg == "--control" && i + 1 < argc) {
      options.control = argv[++i];
    } else if (arg == "--hidden") {
      hidden = true;
    } else if (arg == "--no-tray") {
      options.tray = false;
    } else {
      std::fprintf(stderr, "tey-filter-gui: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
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
  // The desktop file's ID: docks and Wayland compositors match the window to it.
  QApplication::setDesktopFileName(QStringLiteral("com.pelmo.tey"));
  // Outside a desktop that names an icon theme, applications' icons come from Debian's default.
  QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));

  // The filter's program is installed beside this one.
  options.filterInstalled =
      QFileInfo(QApplication::applicationDirPath() + QStringLiteral("/tey-filter-host")).isFile();
  tey::MainWindow window(options);
  const bool trayShown = options.tray && QSystemTrayIcon::isSystemTrayAvailable();
  QApplication::setQuitOnLastWindowClosed(!trayShown);
  if (hidden && trayShown) {
    window.refreshAll();
  } else {
    window.show();
  }
  return QApplication::exec();
}
