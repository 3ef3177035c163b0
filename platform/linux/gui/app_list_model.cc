/*
 * Serves application rows to a Qt view. setRows swaps the whole list inside a model reset, row is
 * the bounds-checked way to one entry, and data answers by role from it. Icons are looked up when
 * a row's decoration is first asked for, then kept by icon string, so they outlast a change of
 * rows.
 */
#include "platform/linux/gui/app_list_model.h"

#include <QFileInfo>

namespace tey {

void AppListModel::setRows(std::vector<AppRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

const AppRow* AppListModel::row(int index) const {
  // The pointer leads into rows_, so it is good only until the next setRows. An invalid index has
  // row -1 and gives null.
  return index >= 0 && static_cast<std::size_t>(index) < rows_.size() ? &rows_[index] : nullptr;
}

int AppListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QIcon AppListModel::iconFor(const std::string& icon) {
  const auto name = QString::fromStdString(icon);
  if (!name.isEmpty() && name.startsWith('/') && QFileInfo(name).isFile()) return QIcon(name);
  if (!name.isEmpty()) {
    // A path that is no file also comes here, then falls to the plain icon.
    const QIcon themed = QIcon::fromTheme(name);
    if (!themed.isNull()) return themed;
  }
  return QIcon::fromTheme(QStringLiteral("application-x-executable"));
}

QVariant AppListModel::data(const QModelIndex& index, int role) const {
  const AppRow* app = row(index.row());
  if (!app) return {};
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(app->name.empty() ? app->id : app->name);
    case Qt::ToolTipRole:
    case kIdRole:
      return QString::fromStdString(app->id);
    case Qt::AccessibleTextRole:
      return QString::fromStdString(app->name + " (" + app->id + ")");
    case Qt::DecorationRole: {
      const auto key = QString::fromStdString(app->icon);
      auto found = icons_.find(key);
      if (found == icons_.end()) found = icons_.insert(key, iconFor(app->icon));
      return *found;
    }
    default:
      return {};
  }
}

}  // namespace tey
