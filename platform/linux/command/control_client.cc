/*
 * Asks the filter over a Unix stream socket and, for when no answer comes, reads from files named
 * after the socket path whether a filter runs or its service failed. The request goes out as one
 * line. The answer is taken line by line: output parts and rows are handed on as they arrive, and
 * the first line that is neither is the reply.
 */
#include "platform/linux/command/control_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/plist_reader.h"

namespace tey {

bool noFilterListens(const Failure& failure) {
  // No socket file, a file nobody listens on, or a path through something that is not a folder.
  // Other errors, such as EACCES, do not show that the filter is stopped.
  return failure.error == ENOENT || failure.error == ECONNREFUSED || failure.error == ENOTDIR;
}

std::optional<pid_t> filterRunningFor(const std::string& socketPath) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO, and O_NOFOLLOW refuses a
  // symbolic link.
  const int fd = ::open(controlPresencePath(socketPath).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // The filter holds the lock for as long as it runs; a file left by one that was killed is
  // free to lock.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  char text[32] = {};
  // The pid is read only while the lock is held, since a leftover file would name a dead process.
  // One byte stays zero to end the text for strtol.
  const ssize_t n = held ? ::pread(fd, text, sizeof(text) - 1, 0) : -1;
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const long pid = std::strtol(text, nullptr, 10);
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<ServiceFailure> serviceFailureFor(const std::string& socketPath) {
  const auto file = readRegularFile(controlFailedPath(socketPath), 4096);
  if (!file.bytes) return std::nullopt;
  // "2027-01-02T18:05:05Z exit-code" splits at its first space into time and result; a line
  // without a space gets the result "failed".
  std::string line = file.bytes->substr(0, file.bytes->find('\n'));
  const auto space = line.find(' ');
  ServiceFailure failure{line.substr(0, space),
                         space == std::string::npos ? "failed" : line.substr(space + 1)};
  if (failure.at.empty()) return std::nullopt;
  return failure;
}

Expected<ControlReply> askFilter(const std::string& socketPath, const ControlRequest& request,
                                 const std::function<void(std::string_view)>& onOutput,
                                 const std::function<void(std::string_view)>& onRows) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, because the copy below includes the
  // terminating NUL.
  if (socketPath.size() >= sizeof(address.sun_path)) {
    return Failure{"the control socket path is too long", ENAMETOOLONG};
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure::fromErrno("cannot make a socket");
  const auto fail = [&](std::string what) {
    // The failure is built before the close, which could change errno.
    auto failure = Failure::fromErrno(std::move(what));
    ::close(fd);
    return failure;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("cannot reach the filter at " + socketPath);
  }
  const std::string line = controlRequestLine(request);
  // The filter may answer and close before reading the request (a caller over its limits):
  // the request then cannot be sent, and its answer says why.
  int notSent = 0;
  for (std::size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE here; otherwise SIGPIPE could end the command.
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      notSent = n < 0 ? errno : EPIPE;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto unsent = [&] {
    // The reads since have overwritten errno, and fail takes its reason from there.
    errno = notSent;
    return fail("cannot send the request to the filter");
  };
  // Line by line: parts of the output, then the reply. A line longer than any the filter
  // sends is not an answer.
  constexpr std::size_t kMaxLine = 4u << 20;
  std::string pending;
  std::string gathered;  // the parts, where nobody takes them as they come
  std::optional<std::string> last;
  char buffer[64 * 1024];
  bool overlong = false;
  while (!last && !overlong) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return notSent ? unsent() : fail("cannot read the filter's answer");
    // A final line cut off before its newline stays in pending and is not taken as the reply.
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (auto part = parseControlReplyPart(line)) {
        if (onOutput) {
          onOutput(*part);
        } else {
          gathered += *part;
        }
        continue;
      }
      if (auto rows = parseControlReplyRows(line)) {
        if (onRows) onRows(*rows);
        continue;
      }
      last = std::string(line);
      break;
    }
    // Keeps only the unfinished line: if "ab" is a part, "ab\ncd" leaves "cd" for the next read.
    // The length limit therefore applies to that remainder, not to the whole answer.
    pending.erase(0, last ? pending.size() : start);
    overlong = pending.size() > kMaxLine;
  }
  // A reply that did arrive wins over the failed send. This return closes the socket itself,
  // through fail.
  if (notSent && !last) return unsent();
  ::close(fd);
  auto parsed = last ? parseControlReply(*last) : std::nullopt;
  if (!parsed) return Failure{"the filter's answer could not be read", 0};
  parsed->out = gathered + parsed->out;
  return *parsed;
}

}  // namespace tey
