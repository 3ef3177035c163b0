#include "platform/linux/control/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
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
#include <deque>
#include <filesystem>
#include <semaphore>
#include <sstream>
#include <streambuf>
#include <vector>

#include "common/escape_text.h"
#include "common/json_line.h"
#include "common/plist_writer.h"
#include "companion/companion_verbs.h"
#include "companion/control_protocol.h"
#include "companion/user_names.h"

namespace tey {
namespace {

using Clock = ControlAdmission::Clock;

// Whether it all went: false once the caller has gone, or has read nothing for the send
// timeout the work sets.
bool sendAll(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // nothing to tell it
    sent += static_cast<std::size_t>(n);
  }
  return true;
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
  // rows: the pieces are a typed list's rows, not the command's text.
  explicit PartSender(int fd, bool rows = false)
      : fd_(fd), rows_(rows), buffer_(kControlReplyPartBytes) {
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
    // A caller that stopped reading is sent no more: the rest would wait as long again.
    if (cut > 0 && !gone_)
      gone_ = !sendAll(fd_, rows_ ? controlReplyRowsLine(std::string_view(buffer_.data(), cut))
                                  : controlReplyPartLine(std::string_view(buffer_.data(), cut)));
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(cut),
              buffer_.begin() + static_cast<std::ptrdiff_t>(n), buffer_.begin());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(n - cut));
  }

  const int fd_;
  const bool rows_;
  std::vector<char> buffer_;
  bool gone_ = false;
};

ControlReply refused(int status, const std::string& why) {
  return {status, "", "tey-filter-ctl: " + why + "\n"};
}

// The socket systemd opened for us, if it started us for it.
int activatedSocket() {
  // Child processes inherit these variables, so the pid tells whether the socket is meant for this
  // process. They are unset once used, so that nothing started later takes them for its own.
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr || std::atoi(pid) != ::getpid() || std::atoi(fds) < 1) {
    return -1;
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // systemd passes its descriptors from 3 on, after the three standard ones; only the first is
  // used.
  constexpr int kFirstPassedFd = 3;
  return kFirstPassedFd;
}

// A listening socket at path, made with its folder. A socket left by a filter that died goes;
// one that another filter still answers on (a second filter beside it, in another network
// namespace, say) is that filter's; anything else at the path is not ours.
Expected<int> bindSocket(const std::string& path) {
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
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener, 256) != 0) {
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

// Runs the requests' work, a few of each user's at a time, threads made as the work needs them:
// one user's slow requests (password dialogs) hold up no one else's.
class ControlServer::WorkPool {
 public:
  using Job = std::function<void()>;
  // Called by one thread (the loop's), and stop once it has ended.
  void submit(uid_t uid, Job job) {
    const bool spawn = queue_.with([&](Queue& q) {
      q.waiting[uid].push_back(std::move(job));
      offer(q, uid);
      return q.ready.size() > static_cast<std::size_t>(q.idle) &&
             threads_.size() < static_cast<std::size_t>(kMostWorkers);
    });
    if (spawn) threads_.emplace_back([this] { run(); });
  }
  // What was sent to work is done (its jobs see the server stopped), then the threads end.
  void stop() {
    queue_.with([](Queue& q) { q.stopping = true; });
    wake_.release(static_cast<std::ptrdiff_t>(threads_.size()));
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Queue {
    std::map<uid_t, std::deque<Job>> waiting;
    std::map<uid_t, int> taken;  // running, or offered to a thread
    std::deque<uid_t> ready;     // one entry for each job a thread may take, in turn
    int idle = 0;
    bool stopping = false;
  };
  // Offers the user's next waiting job to the threads, if the user may have one more at work.
  void offer(Queue& q, uid_t uid) {
    const auto waiting = q.waiting.find(uid);
    if (waiting == q.waiting.end()) return;
    int& taken = q.taken[uid];
    const auto offered = static_cast<std::size_t>(std::count(q.ready.begin(), q.ready.end(), uid));
    if (waiting->second.size() <= offered) return;
    if (taken >= (uid == 0 ? kRootRequestsAtOnce : kRequestsAtOnce)) return;
    ++taken;
    q.ready.push_back(uid);
    wake_.release();
  }
  void run() {
    for (;;) {
      queue_.with([](Queue& q) { ++q.idle; });
      wake_.acquire();
      std::optional<uid_t> uid;
      Job job = queue_.with([&](Queue& q) -> Job {
        --q.idle;
        if (q.ready.empty()) return nullptr;
        uid = q.ready.front();
        q.ready.pop_front();
        auto& waiting = q.waiting[*uid];
        Job next = std::move(waiting.front());
        waiting.pop_front();
        return next;
      });
      if (!job) {
        if (queue_.with([](const Queue& q) { return q.stopping; })) return;
        continue;
      }
      job();
      queue_.with([&](Queue& q) {
        if (--q.taken[*uid] == 0 && q.waiting[*uid].empty()) {
          q.taken.erase(*uid);
          q.waiting.erase(*uid);
          return;
        }
        offer(q, *uid);
      });
    }
  }

  Guarded<Queue> queue_;
  std::counting_semaphore<> wake_{0};
  std::vector<std::thread> threads_;
};

Expected<std::unique_ptr<ControlServer>> ControlServer::start(Options options) {
  int listener = activatedSocket();
  const bool bound = listener < 0;
  if (bound) {
    auto made = bindSocket(options.path);
    if (!made) return std::move(made).takeFailure();
    listener = *made;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  const int loop = wake < 0 ? -1 : ::epoll_create1(EPOLL_CLOEXEC);
  if (loop < 0) {
    auto failure = Failure::fromErrno(wake < 0 ? "cannot make an eventfd" : "cannot make an epoll");
    if (wake >= 0) ::close(wake);
    ::close(listener);
    return failure;
  }
  return std::unique_ptr<ControlServer>(
      new ControlServer(std::move(options), listener, wake, loop, bound));
}

namespace {

void watch(int loop, int fd, std::uint32_t events = EPOLLIN) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  ::epoll_ctl(loop, EPOLL_CTL_ADD, fd, &event);
}

// Accepting never blocks the loop.
void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ControlServer::ControlServer(Options options, int listener, int wake, int loop, bool bound)
    : options_(std::move(options)),
      listener_(listener),
      wake_(wake),
      loop_(loop),
      bound_(bound),
      admission_(options_.limits),
      pool_(std::make_unique<WorkPool>()) {
  // A filter answers here again: a note that its service had failed is old news.
  ::unlink(controlFailedPath(options_.path).c_str());
  if (bound_) {
    socketInode_ = inodeAt(options_.path);
    presence_ = holdPresence(options_.path);
    folderWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watchFolder();
  }
  nonBlocking(listener_);
  watch(loop_, listener_);
  watch(loop_, wake_);
  if (folderWatch_ >= 0) watch(loop_, folderWatch_);
  loopThread_ = std::thread([this] { serve(); });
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
  if (!made) {
    if (!remakeFailed_ && options_.log) {
      options_.log->log(LogLevel::error, [&] {
        return made.failure().text() + "; the control socket is tried again every second";
      });
    }
    remakeFailed_ = true;
    socketInode_ = 0;
    return;
  }
  ::close(listener_);
  listener_ = *made;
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
  loopThread_.join();
  // A caller still sending is cut short, and one waiting on polkit (a password dialog) is
  // refused: a stop waits for no person.
  if (options_.authority) options_.authority->stop();
  working_.with([](const auto& working) {
    for (const int fd : working) ::shutdown(fd, SHUT_RDWR);
  });
  pool_->stop();
  ::close(listener_);
  ::close(wake_);
  ::close(loop_);
  if (folderWatch_ >= 0) ::close(folderWatch_);
  if (bound_ && ownsPath_ && socketInode_ != 0 && inodeAt(options_.path) == socketInode_) {
    ::unlink(options_.path.c_str());
  }
  if (presence_ >= 0) {
    ::unlink(controlPresencePath(options_.path).c_str());
    ::close(presence_);
  }
}

void ControlServer::serve() {
  epoll_event events[64];
  auto lookedAtSocket = Clock::now();
  // Until when accepting waits for descriptors; paused only while set (a plain pair: GCC
  // took an optional for one read uninitialised).
  bool acceptPaused = false;
  Clock::time_point acceptAgain{};
  for (bool stopping = false; !stopping;) {
    // The next deadline of a request line; the socket file is looked at every second, and
    // accepting paused for want of descriptors is tried again.
    int timeout = cutLate(Clock::now());
    const int most = acceptPaused ? 100 : bound_ ? 1000 : -1;
    if (most >= 0 && (timeout < 0 || timeout > most)) timeout = most;
    const int ready = ::epoll_wait(loop_, events, 64, timeout);
    if (ready < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    bool lookAtSocket = bound_ && now - lookedAtSocket >= std::chrono::seconds(1);
    if (acceptPaused && now >= acceptAgain) {
      acceptPaused = false;
      watch(loop_, listener_);
    }
    for (int i = 0; i < ready && !stopping; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_) {
        stopping = true;
      } else if (fd == folderWatch_) {
        lookAtSocket = true;
      } else if (fd == listener_ && !acceptPaused) {
        if (!acceptAll()) {
          // No descriptor to be had (EMFILE): the listener would wake the loop at once again.
          ::epoll_ctl(loop_, EPOLL_CTL_DEL, listener_, nullptr);
          acceptPaused = true;
          acceptAgain = now + std::chrono::milliseconds(100);
        }
      } else if (connections_.count(fd) != 0) {
        readFrom(fd);
      }
    }
    // A socket file removed while the filter runs is made again: at once where its folder is
    // watched, else at the next second's look.
    if (lookAtSocket) lookedAtSocket = now;
    if (!stopping && lookAtSocket && socketGone()) {
      if (!acceptPaused) ::epoll_ctl(loop_, EPOLL_CTL_DEL, listener_, nullptr);
      remake();  // a connection that came meanwhile was on the old socket, now closed
      nonBlocking(listener_);
      if (!acceptPaused) watch(loop_, listener_);
    }
  }
  // The loop's connections end with it; none of them is at work.
  while (!connections_.empty()) drop(connections_.begin()->first);
}

int ControlServer::cutLate(Clock::time_point now) {
  int waiting = 0;
  for (const auto& [fd, connection] : connections_) waiting += connection.listening ? 0 : 1;
  const int allowedMs = waiting > kManyWaiting ? kBusyRequestTimeoutMs : kRequestTimeoutMs;
  const auto allowed = std::chrono::milliseconds(allowedMs);
  std::vector<int> late;
  auto next = std::chrono::milliseconds::max();
  for (const auto& [fd, connection] : connections_) {
    if (connection.listening) continue;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(connection.accepted + allowed - now);
    if (left.count() <= 0) {
      late.push_back(fd);
    } else {
      next = std::min(next, left);
    }
  }
  const std::string within =
      allowedMs % 1000 == 0
          ? std::to_string(allowedMs / 1000) + " s"
          : std::to_string(allowedMs / 1000) + "." + std::to_string(allowedMs % 1000 / 100) + " s";
  for (const int fd : late) {
    drop(fd, controlReplyLine(refused(
                 kCtlBadInput,
                 "the filter refused the request: no whole line came within " + within +
                     (allowedMs < kRequestTimeoutMs ? " (many callers are waiting)" : ""))));
  }
  // At least a millisecond, so a deadline just ahead is not spun on.
  return next == std::chrono::milliseconds::max()
             ? -1
             : static_cast<int>(std::max<long long>(next.count(), 1));
}

bool ControlServer::acceptAll() {
  for (int accepted = 0; accepted < 64; ++accepted) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    }
    // Who connected is taken now: by the time the request comes the caller may have gone and
    // its pid been given to another process.
    auto caller =
        ControlCaller::take(fd, options_.startTimeProofOnly ? ControlCaller::Proof::startTime
                                                            : ControlCaller::Proof::pidfd);
    if (!caller) {
      ::close(fd);
      continue;
    }
    const uid_t uid = caller->peer().uid;
    makeRoom(uid);
    if (auto why = admission_.with([&](auto& a) { return a.admit(uid, Clock::now()); })) {
      sendNow(fd, controlReplyLine(refused(kCtlFailed, *why)));
      ::close(fd);
      continue;
    }
    connections_.emplace(fd, Connection{std::move(*caller), Clock::now(), {}, false});
    watch(loop_, fd, EPOLLIN | EPOLLRDHUP);
  }
  return true;
}

void ControlServer::makeRoom(uid_t uid) {
  const auto from =
      admission_.with([&](const auto& a) { return a.makeRoomFor(uid, Clock::now()); });
  if (!from) return;
  // The oldest of that user's connections still waiting for its request, else its oldest
  // subscription.
  std::optional<int> victim;
  bool victimListens = true;
  Clock::time_point oldest = Clock::time_point::max();
  for (const auto& [fd, connection] : connections_) {
    if (connection.caller.peer().uid != *from) continue;
    const bool better = victimListens && !connection.listening
                            ? true
                            : connection.listening == victimListens && connection.accepted < oldest;
    if (!victim || better) {
      victim = fd;
      victimListens = connection.listening;
      oldest = connection.accepted;
    }
  }
  if (!victim) return;
  drop(*victim,
       controlReplyLine(refused(kCtlFailed,
                                "the filter is busy: this connection was closed to make room "
                                "for other users' (uid " +
                                    std::to_string(*from) + " holds the most); try again")));
}

void ControlServer::drop(int fd, const std::string& farewell) {
  const auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  const uid_t uid = found->second.caller.peer().uid;
  const bool listening = found->second.listening;
  ::epoll_ctl(loop_, EPOLL_CTL_DEL, fd, nullptr);
  if (listening) {
    // No drop is told to it once it is closed, nor to a descriptor reused since.
    listeners_.with([&](auto& listeners) {
      std::erase_if(listeners, [&](const Listener& l) { return l.connection == fd; });
    });
  }
  if (!farewell.empty()) sendNow(fd, farewell);
  ::close(fd);
  connections_.erase(found);
  admission_.with([&](auto& a) {
    if (listening) a.unsubscribe(uid);
    a.release(uid, Clock::now());
  });
}

void ControlServer::readFrom(int fd) {
  Connection& connection = connections_.at(fd);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) return drop(fd);  // reset: nobody to answer
    if (n == 0) {
      // A listener that has gone; a caller that shut its side: what came is the whole line.
      if (connection.listening) return drop(fd);
      return dispatch(fd, false, true);
    }
    if (connection.listening) continue;  // what a listener sends is ignored
    connection.line.append(buffer, static_cast<std::size_t>(n));
    if (connection.line.find('\n') != std::string::npos) return dispatch(fd, false, false);
    if (connection.line.size() > kMaxControlRequestBytes + 1) return dispatch(fd, true, false);
  }
}

void ControlServer::dispatch(int fd, bool tooLong, bool ended) {
  Connection& connection = connections_.at(fd);
  const Peer peer = connection.caller.peer();
  std::string line = connection.line.substr(0, connection.line.find('\n'));
  if (tooLong) {
    return drop(fd, controlReplyLine(
                        refused(kCtlBadInput, "the filter refused the request: it is too long")));
  }
  if (line.empty() && ended) {
    return drop(fd, controlReplyLine(refused(kCtlBadInput,
                                             "the filter refused the request: the caller ended it "
                                             "before a whole line came")));
  }
  auto parsed = parseControlRequest(line);
  if (!parsed) {
    return drop(fd, controlReplyLine(refused(
                        kCtlBadInput, "the filter refused the request: " + parsed.failure().what)));
  }
  auto request = std::move(parsed).value();
  settleWhose(request, peer.uid);
  if (request.verb == Verb::events) {
    if (auto why = admission_.with([&](auto& a) { return a.subscribe(peer.uid); })) {
      return drop(fd, controlReplyLine(refused(kCtlFailed, *why)));
    }
    connection.listening = true;
    connection.line.clear();
    connection.line.shrink_to_fit();
    // Listening before it is told so: a drop right after the reply is not missed.
    listeners_.with([&](auto& listeners) { listeners.push_back({fd, peer.uid}); });
    sendNow(fd, controlReplyLine({0, "", ""}));
    return;
  }
  // To work: the loop lets it go, its place still counted until the work is done.
  ::epoll_ctl(loop_, EPOLL_CTL_DEL, fd, nullptr);
  auto caller = std::make_shared<ControlCaller>(std::move(connection.caller));
  connections_.erase(fd);
  admission_.with([&](auto& a) { a.startWork(peer.uid); });
  working_.with([&](auto& working) { working.push_back(fd); });
  pool_->submit(peer.uid, [this, fd, caller, request = std::move(request)]() mutable {
    work(fd, *caller, std::move(request));
  });
}

void ControlServer::work(int fd, const ControlCaller& caller, ControlRequest request) {
  // A caller that asks for a long list and reads none of it must not hold a worker for ever.
  const timeval patience{options_.sendTimeoutMs / 1000, options_.sendTimeoutMs % 1000 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
  if (!stopped_.load()) sendAll(fd, controlReplyLine(respond(fd, caller, request)));
  working_.with([&](auto& working) {
    std::erase(working, fd);
    ::shutdown(fd, SHUT_RDWR);  // the caller reads to the end
    ::close(fd);
  });
  admission_.with([&](auto& a) { a.release(caller.peer().uid, Clock::now(), true); });
}

ControlReply ControlServer::respond(int fd, const ControlCaller& caller, ControlRequest& request) {
  const Peer& peer = caller.peer();
  const auto log = [&](const std::string& what) {
    if (options_.log) {
      options_.log->log(LogLevel::defaultLevel, [&] {
        return "control: uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
               "): " + what;
      });
    }
  };
  // Another user's own blocks are theirs: a caller sees everyone's and its own, and an
  // administrator (root, or whom polkit allows without asking) sees all.
  const auto viewer = [&]() -> std::optional<std::uint32_t> {
    if (peer.uid == 0) return std::nullopt;
    if (request.verb != Verb::block && request.verb != Verb::status && caller.stillThere() &&
        options_.authority && options_.authority->allowedWithoutAsking(peer, kSeeAllAction)) {
      return std::nullopt;
    }
    return peer.uid;
  }();
  const VerbSpec& spec = verbSpec(request.verb);
  // Why the file cannot be read while the filter goes on with the last list read whole.
  auto listProblem = options_.configurationProblem ? options_.configurationProblem() : std::nullopt;
  if (listProblem) listProblem = options_.store->name() + " " + *listProblem;
  // Answered whatever the file holds: a list that cannot be read is what status must tell.
  if (request.verb == Verb::status) {
    const bool standIn = !listProblem && options_.standingIn && options_.standingIn();
    return answerStatus(request.json, listProblem,
                        standIn
                            ? std::optional<std::string>(options_.store->name() + " does not exist")
                            : std::nullopt,
                        request.typed);
  }
  if (request.verb == Verb::usage) {
    // A person sees their own; an administrator anyone's, and everyone's.
    if (viewer && request.user != viewer) {
      return refused(
          kCtlFailed,
          "only an administrator may see another user's usage; as root: sudo "
          "tey-filter-ctl usage" +
              std::string(request.user ? " --user " + userNameOf(*request.user) : " --everyone"));
    }
    if (!options_.usage) {
      return refused(kCtlFailed,
                     "this filter counts no usage (it runs with --no-usage, or without "
                     "--nfqueue)");
    }
    return options_.usage(request);
  }
  const WallTime now = options_.clock->now();
  if (request.verb == Verb::list && options_.enforced) {
    // From what is enforced, whatever state the file is in; streamed, whatever its length.
    PartSender parts(fd, request.typed);
    std::ostream out(&parts);
    auto answer = answerListRequest(
        options_.enforced(), request, now, out,
        options_.heldUntil ? options_.heldUntil() : std::map<std::string, WallTime>{}, userNameOf,
        viewer);
    out.flush();
    return answer;
  }
  if (request.verb == Verb::blocks) {
    std::optional<PlistDictionary> vendor;
    if (options_.enforced) {
      const auto enforced = options_.enforced();
      if (enforced.configuration && *enforced.configuration) vendor = **enforced.configuration;
    } else {
      auto read = options_.store->read();
      if (!read) return refused(kCtlFailed, escaped(read.failure().text()));
      vendor = std::move(read).value();
    }
    if (vendor && viewer) vendor = seenBy(*vendor, *viewer);
    PartSender parts(fd);
    std::ostream out(&parts);
    out << xmlPropertyList(PlistValue(vendor ? std::move(*vendor) : PlistDictionary{}));
    out.flush();
    return {0, "", ""};
  }
  // Read once: what the request is judged by, and whether the file may be written over.
  const auto vendor = options_.store->read();
  const auto* current = vendor ? &vendor.value() : nullptr;
  std::optional<FilterBlockList> blocks;
  if (current) blocks = FilterBlockList::fromVendorConfiguration(*current);
  if ((!blocks || listProblem) && spec.allowance != Allowance::anyone) {
    // Written over, a file that cannot be read whole would lose every block it holds (a
    // removed one too: the filter still enforces them).
    if (!listProblem) {
      listProblem = !vendor ? vendor.failure().text() : options_.store->name() + " cannot be read";
    }
    return refusedReply(request, kCtlFailed, {RefusalCode::listUnreadable, {*listProblem}});
  }
  if (!blocks) {
    // The command's own words for a list it cannot read.
    std::ostringstream said;
    readBlockList(*options_.store, {said, said});
    return {kCtlFailed, "", said.str()};
  }
  const auto held = options_.heldUntil ? options_.heldUntil() : std::map<std::string, WallTime>{};
  // An unblock is judged by what its caller may see: one that only another user's own block
  // would answer is an unblock of nothing, and asks no one (its answer would tell of the block).
  std::optional<PlistDictionary> seen;
  if (viewer && current && spec.allowance == Allowance::relax) seen = seenBy(*current, *viewer);
  const auto action =
      actionNeeded(request, peer.uid,
                   seen ? FilterBlockList::fromVendorConfiguration(*seen) : *blocks, now, held);
  const auto managed =
      request.verb == Verb::unblock ? options_.store->managed() : std::map<std::string, WallTime>{};
  if (auto theirs = viewer ? std::nullopt
                           : othersOwnBlockRefusal(request, peer.uid, *blocks, now, userNameOf)) {
    // Seen by one who may see all, but theirs alone: no one is asked, and no administrator is
    // pointed at it. One who may not see it is told of nothing, as before.
    return refusedReply(request, kCtlFailed, std::move(*theirs));
  }
  if (current && endsOnlyLockedBlocks(request, seen ? *seen : *current, now, managed, held)) {
    // Refused to everyone alike: asking for a password first would promise otherwise.
    return answerControlRequest(*options_.store, request, now, held, userNameOf, viewer);
  }
  if (action) {
    // Judged as the process that connected, or not at all.
    if (!caller.stillThere()) {
      log(std::string(spec.name) + " refused: the asking process has gone");
      return refusedReply(request, kCtlFailed, {RefusalCode::callerGone, {}});
    }
    if (auto why = options_.authority->refusal(peer, *action)) {
      log(std::string(spec.name) + " refused: " + *why);
      // The advice names a moment: the asker words it, in its own time zone.
      return refusedReply(
          request, kCtlFailed,
          {RefusalCode::notAllowed, {*why, request.typed ? "" : refusalAdvice(request, peer.uid)}});
    }
  } else if (spec.allowance == Allowance::relax) {
    return answerUnblockOfNothing(request, *blocks, now, viewer);
  }
  auto answer = answerControlRequest(*options_.store, request, now, held, userNameOf, viewer);
  if (spec.allowance != Allowance::anyone) {
    std::string ids;
    for (const auto& id : request.ids) ids += " " + id;
    log(std::string(spec.name) + ids + ": exit status " + std::to_string(answer.status));
  }
  return answer;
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
