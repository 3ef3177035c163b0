// The filter's drops of this user's processes, as they happen: a connection to the control
// socket that asks for events and then only listens. It asks again only when told to (the
// window's refresh), so a window that is hidden costs nothing.
#pragma once

#include <QLocalSocket>
#include <QObject>
#include <string>

namespace tey {

// Thread-affine, like every QObject.
class EventStream : public QObject {
  Q_OBJECT

 public:
  explicit EventStream(std::string socketPath, QObject* parent = nullptr);

  // Connects unless connected or connecting.
  void ensureConnected();
  bool listening() const { return listening_; }

 signals:
  // One event line from the filter (JSON).
  void eventLine(const std::string& line);
  void listeningChanged(bool listening);

 private:
  void readLines();

  std::string path_;
  QLocalSocket socket_;
  bool answered_ = false;  // the reply to the request came; what follows are events
  bool listening_ = false;
};

}  // namespace tey
