// The installed applications as a list view shows them: name, ID below it, and the icon, which
// is looked up only when its row is drawn (a theme lookup per application would make the first
// window wait on hundreds of them).
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QIcon>
#include <vector>

#include "presentation/face_model.h"

namespace tey {

// Thread-affine.
class AppListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  static constexpr int kIdRole = Qt::UserRole + 1;

  using QAbstractListModel::QAbstractListModel;
  void setRows(std::vector<AppRow> rows);
  const AppRow* row(int index) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // A desktop file's Icon: a file's path or a theme's name; a plain one when neither is found.
  static QIcon iconFor(const std::string& icon);

 private:
  std::vector<AppRow> rows_;
  mutable QHash<QString, QIcon> icons_;
};

}  // namespace tey
