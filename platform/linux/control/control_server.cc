#include "platform/linux/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <vector>

#include "common/escape_text.h"
#include "common/json_line.h"
#include "companion/companion_verbs.h"
#include "companion/control_protocol.h"
#include "companion/user_names.h"

namespace tey {
namespace {

using Clock = ControlAdmission::Clock;

void sendAll(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the caller has gone; nothing to tell it
    sent += static_cast<std::size_t>(n);
  }
}

// A refusal at the door: a caller that does not read must not hold up the accepting thread.
void sendNow(int fd, const std::string& text) {
  [[maybe_unused]] const auto sent =
      ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// What is written to it goes to the caller as part lines, a piece at a time, each cut where a
// character ends.
class PartSender final : public std::streambuf {
 public:
  explicit PartSender(int fd) : fd_(fd), buffer_(kControlReplyPartBytes) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    send(false);
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    send(true);
    return 0;
  }

 private:
  void send(bool all) {
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    std::size_t cut = n;
    if (!all) {
      // A character's first bytes wait for the rest of it.
      std::size_t at = n;
      while (at > 0 && n - at < 3 && (static_cast<unsigned char>(buffer_[at - 1]) & 0xC0) == 0x80)
        --at;
      if (at > 0) {
        const auto lead = static_cast<unsigned char>(buffer_[at - 1]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (at - 1 + length > n) cut = at - 1;
      }
    }
    if (cut > 0) sendAll(fd_, controlReplyPartLine(std::string_view(buffer_.data(), cut)));
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(cut),
              buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.begin());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(n - cut));
  }

  const int fd_;
  std::vector<char> buffer_;
};

ControlReply refused(int status, const std::string& why) {
  return {status, "", "tey-filter-ctl: " + why + "\n"};
}

// The socket systemd opened for us, if it started us for it.
int activatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::atoi(pid) != ::getpid() || std::atoi(fds) < 1) {
    return -1;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  constexpr int kFirstPassedFd = 3;
  return kFirstPassedFd;
}

// A listening socket at path, made with its folder. A socket left by a filter that died goes;
// one that another filter still answers on (a second filter beside it, in another network
// namespace, say) is that filter's; anything else at the path is not ours.
std::variant<int, Failure> bindSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return Failure{"the control socket path " + path + " is too long", ENAMETOOLONG};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto folder = std::filesystem::path(path).parent_path();
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return Failure::fromErrno("cannot make " + folder.string());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Failure{path + " is not a socket", EEXIST};
    if (const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); probe >= 0) {
      const bool answered =
          ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      ::close(probe);
      if (answered) return Failure{"another filter answers on " + path, EADDRINUSE};
    }
    ::unlink(path.c_str());
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Failure::fromErrno("cannot make the control socket");
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 16) != 0) {
    auto failure = Failure::fromErrno("cannot listen on " + path);
    ::close(listener);
    return failure;
  }
  return listener;
}

// The file that tells the command a filter runs even while its socket cannot be reached: its
// pid, under a lock held for the filter's life (a killed filter's lock goes with it).
int holdPresence(const std::string& socketPath) {
  const auto path = controlPresencePath(socketPath);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ino_t inodeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

std::variant<std::unique_ptr<ControlServer>, Failure> ControlServer::start(Options options) {
  int listener = activatedSocket();
  const bool bound = listener < 0;
  if (bound) {
    auto made = bindSocket(options.path);
    if (auto* failure = std::get_if<Failure>(&made)) return std::move(*failure);
    listener = std::get<int>(made);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    auto failure = Failure::fromErrno("cannot make an eventfd");
    ::close(listener);
    return failure;
  }
  return std::unique_ptr<ControlServer>(
      new ControlServer(std::move(options), listener, wake, bound));
}

ControlServer::ControlServer(Options options, int listener, int wake, bool bound)
    : options_(std::move(options)),
      listener_(listener),
      wake_(wake),
      bound_(bound),
      admission_(options_.limits) {
  // A filter answers here again: a note that its service had failed is old news.
  ::unlink(controlFailedPath(options_.path).c_str());
  if (bound_) {
    socketInode_ = inodeAt(options_.path);
    presence_ = holdPresence(options_.path);
    folderWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watchFolder();
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void ControlServer::watchFolder() {
  if (folderWatch_ < 0) return;
  const auto folder = std::filesystem::path(options_.path).parent_path();
  ::inotify_add_watch(folderWatch_, folder.c_str(),
                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                          IN_MOVE_SELF | IN_ONLYDIR);
}

bool ControlServer::socketGone() {
  if (folderWatch_ >= 0) {
    alignas(inotify_event) char buffer[4096];
    while (::read(folderWatch_, buffer, sizeof(buffer)) > 0) {
    }
  }
  return socketInode_ == 0 || inodeAt(options_.path) != socketInode_;
}

void ControlServer::remake() {
  const auto at = inodeAt(options_.path);
  // Something else put at the path is left alone (a socket of its own, say); its going is a
  // change like any other.
  if (at != 0 && at != socketInode_) {
    if (!remakeRefused_) {
      remakeRefused_ = true;
      if (options_.log) {
        options_.log->log(LogLevel::error, [&] {
          return "the control socket " + options_.path +
                 " was replaced by something else; left as it is, and commands cannot reach "
                 "the filter";
        });
      }
    }
    socketInode_ = at;
    ownsPath_ = false;
    return;
  }
  auto made = bindSocket(options_.path);
  if (auto* failure = std::get_if<Failure>(&made)) {
    if (!remakeFailed_ && options_.log) {
      options_.log->log(LogLevel::error, [&] {
        return failure->text() + "; the control socket is tried again every second";
      });
    }
    remakeFailed_ = true;
    socketInode_ = 0;
    return;
  }
  ::close(listener_);
  listener_ = std::get<int>(made);
  socketInode_ = inodeAt(options_.path);
  ownsPath_ = true;
  remakeFailed_ = false;
  remakeRefused_ = false;
  if (presence_ >= 0) ::close(presence_);
  presence_ = holdPresence(options_.path);
  watchFolder();  // the folder may be a new one
  if (options_.log) {
    options_.log->log(LogLevel::warning, [&] {
      return "the control socket " + options_.path +
             " was removed while the filter ran; made again";
    });
  }
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  if (stopped_.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof(one));
  acceptor_.join();
  auto workers = workers_.with([](auto& w) { return std::move(w); });
  // A caller still sending is cut short, and one waiting on polkit (a password dialog) is
  // refused: a stop waits for no person.
  if (options_.authority) options_.authority->stop();
  for (auto& worker : workers) ::shutdown(worker.connection, SHUT_RDWR);
  for (auto& worker : workers) {
    worker.thread.join();
    ::close(worker.connection);
  }
  // Their connections are closed: a drop told now must not reach a descriptor reused since.
  listeners_.with([](auto& listeners) { listeners.clear(); });
  ::close(listener_);
  ::close(wake_);
  if (folderWatch_ >= 0) ::close(folderWatch_);
  if (bound_ && ownsPath_ && socketInode_ != 0 && inodeAt(options_.path) == socketInode_) {
    ::unlink(options_.path.c_str());
  }
  if (presence_ >= 0) {
    ::unlink(controlPresencePath(options_.path).c_str());
    ::close(presence_);
  }
}

void ControlServer::acceptLoop() {
  for (;;) {
    // A socket file removed while the filter runs is made again: at once where its folder is
    // watched, else at the next second's look.
    pollfd fds[3] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}, {folderWatch_, POLLIN, 0}};
    const int ready = ::poll(fds, 3, bound_ ? 1000 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (bound_ && (ready == 0 || fds[2].revents != 0) && socketGone()) {
      remake();  // a connection that came meanwhile was on the old socket, now closed
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Who connected is taken now: by the time the request comes the caller may have gone and
    // its pid been given to another process.
    auto caller = ControlCaller::take(connection, options_.startTimeProofOnly
                                                      ? ControlCaller::Proof::startTime
                                                      : ControlCaller::Proof::pidfd);
    if (!caller) {
      ::close(connection);
      continue;
    }
    const uid_t uid = caller->peer().uid;
    if (auto why = admission_.with([&](auto& a) { return a.admit(uid, Clock::now()); })) {
      sendNow(connection, controlReplyLine(refused(kCtlFailed, *why)));
      ::close(connection);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([this, connection, done, caller = std::move(*caller)] {
      answer(connection, caller);
      ::shutdown(connection, SHUT_RDWR);  // the caller reads to the end; closed once joined
      admission_.with([&](auto& a) { a.release(caller.peer().uid, Clock::now()); });
      done->store(true);
    });
    // Finished workers are joined as new ones come, so the list stays short.
    std::vector<Worker> finished;
    workers_.with([&](auto& workers) {
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      workers.push_back({std::move(worker), std::move(done), connection});
    });
    for (auto& w : finished) {
      w.thread.join();
      ::close(w.connection);
    }
  }
}

void ControlServer::answer(int connection, const ControlCaller& caller) {
  const Peer& peer = caller.peer();
  // One line, read no further than the longest request allowed, and within one deadline for
  // the whole of it: a byte now and then does not hold a place.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  std::string line;
  char buffer[4096];
  bool tooLong = false;
  bool ended = false;  // the caller shut its side: what came is the whole line
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd ready{connection, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ended = n == 0;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (line.size() > kMaxControlRequestBytes + 1) {
      tooLong = true;
      break;
    }
  }
  const bool whole = line.find('\n') != std::string::npos || (ended && !line.empty());
  line = line.substr(0, line.find('\n'));
  const auto log = [&](const std::string& what) {
    if (options_.log) {
      options_.log->log(LogLevel::defaultLevel, [&] {
        return "control: uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
               "): " + what;
      });
    }
  };
  bool subscribed = false;
  const auto reply = [&]() -> ControlReply {
    if (tooLong) return refused(kCtlBadInput, "the filter refused the request: it is too long");
    if (!whole) {
      return refused(kCtlBadInput, "the filter refused the request: no whole line came within " +
                                       std::to_string(kRequestTimeoutMs / 1000) + " s");
    }
    auto parsed = parseControlRequest(line);
    if (const auto* bad = std::get_if<std::string>(&parsed)) {
      return refused(kCtlBadInput, "the filter refused the request: " + *bad);
    }
    auto request = std::get<ControlRequest>(std::move(parsed));
    settleWhose(request, peer.uid);
    if (request.verb == Verb::events) {
      if (auto why = admission_.with([&](auto& a) { return a.subscribe(peer.uid); })) {
        return refused(kCtlFailed, *why);
      }
      subscribed = true;
      return {0, "", ""};
    }
    const VerbSpec& spec = verbSpec(request.verb);
    // Why the file cannot be read while the filter goes on with the last list read whole.
    auto listProblem =
        options_.configurationProblem ? options_.configurationProblem() : std::nullopt;
    if (listProblem) listProblem = options_.store->name() + " " + *listProblem;
    // Answered whatever the file holds: a list that cannot be read is what status must tell.
    if (request.verb == Verb::status) {
      const bool standIn = !listProblem && options_.standingIn && options_.standingIn();
      return answerStatus(
          request.json, listProblem,
          standIn ? std::optional<std::string>(options_.store->name() + " does not exist")
                  : std::nullopt);
    }
    const WallTime now = options_.clock->now();
    if (request.verb == Verb::list && options_.enforced) {
      // From what is enforced, whatever state the file is in; streamed, whatever its length.
      PartSender parts(connection);
      std::ostream out(&parts);
      auto answer = answerListRequest(
          options_.enforced(), request, now, out,
          options_.heldUntil ? options_.heldUntil() : std::map<std::string, WallTime>{},
          userNameOf);
      out.flush();
      return answer;
    }
    std::ostringstream ignored;
    const auto blocks = readBlockList(*options_.store, {ignored, ignored});
    if ((!blocks || listProblem) && spec.allowance != Allowance::anyone) {
      // Written over, a file that cannot be read whole would lose every block it holds (a
      // removed one too: the filter still enforces them).
      if (!listProblem) {
        const auto read = options_.store->read();
        const auto* failure = std::get_if<Failure>(&read);
        listProblem = failure ? failure->text() : options_.store->name() + " cannot be read";
      }
      return refused(kCtlFailed, "cannot change the block list: " + escaped(*listProblem) +
                                     "; nothing was changed. The filter goes on with the last "
                                     "list it read whole until the file can be read again");
    }
    if (!blocks) return {kCtlFailed, "", ignored.str()};
    const auto held = options_.heldUntil ? options_.heldUntil() : std::map<std::string, WallTime>{};
    const auto action = actionNeeded(request, peer.uid, *blocks, now, held);
    const auto vendor = options_.store->read();
    const auto* current = std::get_if<PlistDictionary>(&vendor);
    const auto managed = request.verb == Verb::unblock ? options_.store->managed()
                                                       : std::map<std::string, WallTime>{};
    if (current && endsOnlyLockedBlocks(request, *current, now, managed, held)) {
      // Refused to everyone alike: asking for a password first would promise otherwise.
      return answerControlRequest(*options_.store, request, now, held);
    }
    if (action) {
      // Judged as the process that connected, or not at all.
      if (!caller.stillThere()) {
        log(std::string(spec.name) + " refused: the asking process has gone");
        return refused(kCtlFailed, "the filter refused the request: the asking process has gone");
      }
      if (auto why = options_.authority->refusal(peer, *action)) {
        log(std::string(spec.name) + " refused: " + *why);
        return refused(kCtlFailed, *why + refusalAdvice(request, peer.uid));
      }
    } else if (spec.allowance == Allowance::relax) {
      return answerUnblockOfNothing(request, *blocks, now);
    }
    auto answer = answerControlRequest(*options_.store, request, now, held, userNameOf);
    if (spec.allowance != Allowance::anyone) {
      std::string ids;
      for (const auto& id : request.ids) ids += " " + id;
      log(std::string(spec.name) + ids + ": exit status " + std::to_string(answer.status));
    }
    return answer;
  }();
  sendAll(connection, controlReplyLine(reply));
  if (subscribed) {
    listen(connection, peer.uid);
    admission_.with([&](auto& a) { a.unsubscribe(peer.uid); });
  }
}

void ControlServer::listen(int connection, uid_t uid) {
  listeners_.with([&](auto& listeners) { listeners.push_back({connection, uid}); });
  // Until the peer closes (or the stop shuts the connection down); what it sends is ignored.
  for (;;) {
    pollfd fd{connection, POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno == EINTR) continue;
    char buffer[256];
    if (fd.revents & (POLLHUP | POLLERR) || ::recv(connection, buffer, sizeof(buffer), 0) <= 0) {
      break;
    }
  }
  listeners_.with([&](auto& listeners) {
    std::erase_if(listeners, [&](const Listener& l) { return l.connection == connection; });
  });
}

std::size_t ControlServer::listeners() const {
  return listeners_.with([](const auto& listeners) { return listeners.size(); });
}

void ControlServer::publish(const std::string& id, pid_t pid, std::optional<WallTime> until,
                            std::optional<std::uint32_t> user) {
  // Most drops have nobody listening: no /proc read, no JSON for them.
  if (listeners() == 0) return;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) return;  // gone: nobody to tell
  nlohmann::ordered_json event = {{"event", "drop"}, {"id", id}, {"pid", pid}};
  event["until"] =
      until ? nlohmann::ordered_json(secondsSince1970(*until)) : nlohmann::ordered_json(nullptr);
  if (user) event["user"] = *user;
  const std::string line = jsonLine(event) + "\n";
  listeners_.with([&](const auto& listeners) {
    for (const auto& listener : listeners) {
      if (listener.uid != 0 && listener.uid != st.st_uid) continue;
      ::send(listener.connection, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  });
}

}  // namespace tey
