/*
 * Sends one events request on each new connection to the control socket and reads what comes back
 * line by line. The first line is the reply: unless it parses with status 0 the connection is
 * closed, otherwise listening turns on and the later lines go out as eventLine. A disconnect turns
 * listening off, and a new connection waits for ensureConnected.
 */
#include "platform/linux/gui/event_stream.h"

#include "companion/control_protocol.h"

namespace tey {

EventStream::EventStream(std::string socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {
  connect(&socket_, &QLocalSocket::connected, this, [this] {
    // Cleared for each connection, or the reply after a reconnect would go out as an event.
    answered_ = false;
    const auto line = controlRequestLine(ControlRequest{Verb::events, {}, std::nullopt});
    socket_.write(line.data(), static_cast<qint64>(line.size()));
  });
  connect(&socket_, &QLocalSocket::readyRead, this, &EventStream::readLines);
  connect(&socket_, &QLocalSocket::disconnected, this, [this] {
    if (listening_) {
      listening_ = false;
      emit listeningChanged(false);
    }
  });
}

void EventStream::ensureConnected() {
  if (socket_.state() != QLocalSocket::UnconnectedState) return;
  socket_.connectToServer(QString::fromStdString(path_));
}

void EventStream::readLines() {
  while (socket_.canReadLine()) {
    const QByteArray bytes = socket_.readLine(kMaxControlRequestBytes);
    std::string line(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!answered_) {
      answered_ = true;
      const auto reply = parseControlReply(line);
      if (!reply || reply->status != 0) {
        socket_.disconnectFromServer();
        return;
      }
      listening_ = true;
      emit listeningChanged(true);
      continue;
    }
    emit eventLine(line);
  }
}

}  // namespace tey
