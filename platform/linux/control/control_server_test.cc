#include "platform/linux/control/control_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "companion/companion_verbs.h"
#include "platform/linux/command/control_client.h"
#include "platform/linux/file_block_list_store.h"

namespace tey {
namespace {

using testing::TempDir;

// Allows blocks, refuses the rest, and counts what it was asked.
class CountingAuthority final : public Authority {
 public:
  std::optional<std::string> refusal(const Peer& peer, std::string_view action) override {
    asked.fetch_add(1);
    lastUid.store(peer.uid);
    if (action == kBlockAction || action == kBlockOthersAction) return std::nullopt;
    return "refused by the test";
  }
  bool allowedWithoutAsking(const Peer& peer, std::string_view action) override {
    return peer.uid == 0 || (action == kSeeAllAction && peer.uid == administrator.load());
  }
  std::atomic<uid_t> administrator{0};
  std::atomic<int> asked{0};
  std::atomic<uid_t> lastUid{12345};
};

WallTime wallNow() { return RealTimeSource().now(); }

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other users' processes reach the socket below it.
    ::chmod(dir_.path().c_str(), 0755);
    store_ = std::make_shared<FileBlockListStore>(dir_.path() / "blocklist.plist");
    restart(false);
  }
  void restart(bool startTimeProofOnly, ControlAdmission::Limits limits = {},
               std::function<EnforcedBlocks()> enforced = {},
               std::shared_ptr<const TimeSource> clock = std::make_shared<RealTimeSource>()) {
    server_.reset();
    ControlServer::Options options{socket(), authority_, store_, std::move(clock), nullptr, {}};
    options.startTimeProofOnly = startTimeProofOnly;
    options.limits = limits;
    options.enforced = std::move(enforced);
    options.sendTimeoutMs = sendTimeoutMs_;
    auto started = ControlServer::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.failure().text();
    server_ = std::move(started).value();
  }
  sockaddr_un address() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    return address;
  }
  std::string socket() const { return (dir_.path() / "run/control").string(); }
  ControlReply ask(const ControlRequest& request) const {
    auto answer = askFilter(socket(), request);
    if (!answer) return {-1, "", answer.failure().text()};
    return *answer;
  }

  TempDir dir_;
  std::shared_ptr<CountingAuthority> authority_ = std::make_shared<CountingAuthority>();
  std::shared_ptr<FileBlockListStore> store_;
  std::unique_ptr<ControlServer> server_;
  int sendTimeoutMs_ = ControlServer::kSendTimeoutMs;
};

// A list longer than a part comes in parts, each cut where a character ends, whether the command
// takes them as they come or gathered; together they are the list as the filter enforces it,
// not the file (which says nothing here).
TEST_F(ControlServerTest, AListComesInPartsCutWhereCharactersEnd) {
  PlistDictionary blocked;
  // Two-, three- and four-byte characters, so that some fall across the end of a part.
  for (int i = 0; i < 6000; ++i) {
    std::string id = "org.example.";
    for (int k = 0; k < 8; ++k) id += "\xC3\xA9t\xE2\x82\xAC\xF0\x9F\x8E\xAE";
    blocked.entries.emplace_back(id + std::to_string(i), PlistValue(std::int64_t{4102444800}));
  }
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("blocked"), PlistValue(std::move(blocked)));
  const auto configuration = std::make_shared<const std::optional<PlistDictionary>>(vendor);
  const auto managed = std::make_shared<const std::map<std::string, WallTime>>(
      std::map<std::string, WallTime>{{"org.example.Set", wallTimeFromSeconds(4102444800)}});
  const auto clock = std::make_shared<ManualTimeSource>(2000000000.0);
  // The filter hands over the list it read from the configuration; without one, it is read.
  std::atomic<bool> withList{false};
  restart(
      false, {},
      [&] {
        EnforcedBlocks blocks{configuration, managed, std::nullopt};
        if (withList.load()) blocks.list = FilterBlockList::fromVendorConfiguration(vendor);
        return blocks;
      },
      clock);

  for (const auto& [json, listed] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(json ? "json" : "text");
    SCOPED_TRACE(listed ? "the list handed over" : "the list read");
    withList.store(listed);
    const ControlRequest request{Verb::list, {}, std::nullopt, json};
    std::ostringstream expected;
    std::ostringstream ignored;
    CtlOptions options;
    options.json = json;
    listBlocks(FilterBlockList::fromVendorConfiguration(vendor), *managed, options, clock->now(),
               {expected, ignored});
    ASSERT_GT(expected.str().size(), 3 * kControlReplyPartBytes);

    std::vector<std::string> parts;
    auto answer =
        askFilter(socket(), request, [&](std::string_view part) { parts.emplace_back(part); });
    ASSERT_TRUE(answer.ok()) << answer.failure().text();
    const auto& reply = *answer;
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_GE(parts.size(), 3u);
    // Some piece ended short of a whole part: a character fell across its end.
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end() - 1,
                            [](const auto& part) { return part.size() < kControlReplyPartBytes; }));
    std::string whole;
    for (const auto& part : parts) {
      EXPECT_LE(part.size(), kControlReplyPartBytes);
      EXPECT_EQ(part.find("\xEF\xBF\xBD"), std::string::npos) << "a character cut in two";
      whole += part;
    }
    EXPECT_EQ(whole + reply.out, expected.str());
    EXPECT_EQ(ask(request).out, expected.str()) << "gathered by the command";
  }
}

// Callers at once, each answered on its own thread; the edits of the one file lose nothing.
TEST_F(ControlServerTest, ConcurrentCallersAreAllAnsweredAndNoBlockIsLost) {
  // More than kMaxConnections (16), so some callers may find the server full.
  constexpr int kCallers = 24;
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Busy answers are part of the protocol; the caller tries again.
      for (int attempt = 0; attempt < 50; ++attempt) {
        const auto reply = ask({Verb::block,
                                {"org.example.App" + std::to_string(i)},
                                wallNow() + WallDuration(3600),
                                false});
        if (reply.status == 0) {
          done.fetch_add(1);
          return;
        }
        // With 50 attempts this is about one second of waiting before a caller gives up and stays
        // uncounted.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(done.load(), kCallers);
  const auto list = ask({Verb::list, {}, std::nullopt, true});
  for (int i = 0; i < kCallers; ++i) {
    // The closing quote matters: without it, App1 would also be found in App10.
    EXPECT_NE(list.out.find("\"org.example.App" + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_EQ(authority_->lastUid.load(), ::geteuid());
}

// A caller that connects and says nothing does not hold up the others, nor the stop.
TEST_F(ControlServerTest, ASilentCallerHoldsUpNeitherOthersNorTheStop) {
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un where = address();
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&where), sizeof(where)), 0);
  EXPECT_EQ(ask({Verb::status, {}, std::nullopt, false}).out, "The filter is running.\n");
  const auto refused = ask({Verb::unblock, {"org.example.Gone"}, std::nullopt, false});
  EXPECT_EQ(refused.status, 0) << "nothing to end: nobody is asked";
  const auto before = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(ControlServer::kRequestTimeoutMs));
  ::close(silent);
  EXPECT_FALSE(std::filesystem::exists(socket())) << "the socket file goes with the server";
}

// A second filter on the same socket path (beside the first, in another network namespace) is
// refused the socket while the first answers there, and the first goes on answering; the
// socket of a server that has gone is taken, and stopping twice is stopping once.
TEST_F(ControlServerTest, ASecondServerDoesNotTakeTheSocketOfOneThatAnswers) {
  ControlServer::Options options{socket(), authority_, store_, std::make_shared<RealTimeSource>(),
                                 nullptr,  {}};
  auto second = ControlServer::start(options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.failure().error, EADDRINUSE);
  EXPECT_EQ(ask({Verb::status, {}, std::nullopt, false}).out, "The filter is running.\n");

  server_->stop();
  server_->stop();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  auto again = ControlServer::start(options);
  ASSERT_TRUE(again.ok()) << again.failure().text();
  EXPECT_EQ(ask({Verb::status, {}, std::nullopt, false}).out, "The filter is running.\n");
}

// Only what is safe between fork and exec in a program with threads: system calls, no
// allocation. A child process of another user, for what the socket does with other users.
int connectRaw(const sockaddr_un& where) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply line into buffer within timeoutMs; its length, or -1.
int readLineRaw(int fd, char* buffer, int size, int timeoutMs) {
  int length = 0;
  while (length < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return -1;
    const ssize_t n = ::recv(fd, buffer + length, static_cast<std::size_t>(size - length), 0);
    if (n <= 0) return -1;
    length += static_cast<int>(n);
    if (std::memchr(buffer, '\n', static_cast<std::size_t>(length)) != nullptr) return length;
  }
  return -1;
}

template <class Body>
pid_t forkAs(uid_t uid, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(99);
    // Its /proc files are its user's, as a program's started by that user are.
    ::prctl(PR_SET_DUMPABLE, 1);
    ::_exit(body());
  }
  return pid;
}

int exitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A byte from fd within timeoutMs, or nothing.
bool byteWithin(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&ready, 1, timeoutMs) == 1 && ::read(fd, &byte, 1) == 1;
}

// Children that run until they are killed, as the scope ends whatever way it ends.
struct KilledAtEnd {
  std::vector<pid_t> pids;
  ~KilledAtEnd() {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) exitCode(pid);
  }
};

// One user holding every kind of connection it can (subscriptions, a byte and no more, nothing
// at all) locks out neither root nor another user's notification agent; a flood of requests
// is refused with a sentence.
TEST_F(ControlServerTest, OneUserCannotLockOutRootOrOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const sockaddr_un where = address();
  const std::string events = controlRequestLine({Verb::events, {}, std::nullopt, false});
  const std::string status = controlRequestLine({Verb::status, {}, std::nullopt, false});
  const std::string subscribed = controlReplyLine({0, "", ""});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t abuser = forkAs(65534, [&] {
    for (int i = 0; i < 48; ++i) {
      const int fd = connectRaw(where);
      if (fd < 0) continue;
      // A subscription, a request that never ends, or nothing at all.
      if (i < 16) {
        ::send(fd, events.data(), events.size(), MSG_NOSIGNAL);
      } else if (i < 32) {
        ::send(fd, "{", 1, MSG_NOSIGNAL);
      }
    }
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    ::pause();
    return 0;
  });
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  for (const Verb verb : {Verb::unblock, Verb::list}) {
    const auto before = std::chrono::steady_clock::now();
    const auto reply = ask({verb,
                            verb == Verb::unblock ? std::vector<std::string>{"org.example.Gone"}
                                                  : std::vector<std::string>{},
                            std::nullopt, false});
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
  const pid_t agent = forkAs(65533, [&] {
    const int fd = connectRaw(where);
    if (fd < 0 || ::send(fd, events.data(), events.size(), 0) < 0) return 1;
    char line[512];
    const int length = readLineRaw(fd, line, sizeof(line), 1000);
    return length == static_cast<int>(subscribed.size()) &&
                   std::memcmp(line, subscribed.data(), subscribed.size()) == 0
               ? 0
               : 2;
  });
  EXPECT_EQ(exitCode(agent), 0) << "another user's agent subscribes within 1 s";
  ::kill(abuser, SIGKILL);
  exitCode(abuser);

  // 40 requests one after another, faster than the allowance grows back (one a second here):
  // the burst is answered, the rest refused with a sentence.
  ControlAdmission::Limits limits;
  limits.requestBurst = 10;
  limits.requestsPerSecond = 1;
  restart(false, limits);
  int counts[2];
  ASSERT_EQ(::pipe(counts), 0);
  const pid_t flood = forkAs(65532, [&] {
    unsigned char answered = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
      const int fd = connectRaw(where);
      if (fd < 0) return 1;
      // A refused caller may be answered and closed before its request is written (EPIPE);
      // the answer is still there to read.
      ::send(fd, status.data(), status.size(), MSG_NOSIGNAL);
      char line[512];
      const int length = readLineRaw(fd, line, sizeof(line) - 1, 2000);
      ::close(fd);
      if (length < 0) return 2;
      line[length] = '\0';
      if (std::strstr(line, "too many requests from uid 65532") != nullptr) {
        ++refused;
      } else if (std::strstr(line, "\"status\":0") != nullptr) {
        ++answered;
      }
    }
    const unsigned char both[2] = {answered, refused};
    return ::write(counts[1], both, 2) == 2 ? 0 : 3;
  });
  ASSERT_EQ(exitCode(flood), 0);
  unsigned char both[2] = {0, 0};
  ASSERT_EQ(::read(counts[0], both, 2), 2);
  ::close(counts[0]);
  ::close(counts[1]);
  EXPECT_GE(both[0], limits.requestBurst);
  EXPECT_GE(both[1], 1);
  EXPECT_EQ(both[0] + both[1], 40) << "every other request refused with the sentence";
}

// A caller over its limits is answered and cut off before its request is read; a request
// larger than the socket holds then cannot be written whole (EPIPE), and the command still
// shows the filter's reason, not a broken pipe.
TEST_F(ControlServerTest, ACallerOverItsLimitsIsToldWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ControlAdmission::Limits limits;
  limits.requestBurst = 1;
  limits.requestsPerSecond = 1;
  // The caller is forked while no server thread runs: it allocates, which a child of a
  // process with other threads may not (one of them may have held the allocator's lock).
  server_.reset();
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t caller = forkAs(65532, [&] {
    char started = 0;
    if (::read(go[0], &started, 1) != 1) return 3;
    if (ask({Verb::status, {}, std::nullopt, false}).status != 0) return 1;
    const std::vector<std::string> many(20000, std::string(60, 'a'));
    const auto reply = ask({Verb::block, many, std::nullopt, false});
    return reply.err.find("too many requests from uid 65532") != std::string::npos ? 0 : 2;
  });
  restart(false, limits);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(exitCode(caller), 0) << "the refusal's reason was lost";
  ::close(go[0]);
  ::close(go[1]);
}

// A request is judged as the process that connected. One that connects and exits leaves its
// connection to another (here its parent): that request is refused, and polkit never hears of
// it, with either proof of the caller.
TEST_F(ControlServerTest, ARequestWhoseCallerHasGoneIsRefused) {
  for (const bool startTimeOnly : {false, true}) {
    SCOPED_TRACE(startTimeOnly ? "start time" : "pidfd");
    restart(startTimeOnly);
    const int before = authority_->asked.load();
    const sockaddr_un where = address();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const pid_t connector = ::fork();
    if (connector == 0) {
      const bool connected =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) == 0;
      ::usleep(200'000);  // the server takes who connected while it still runs
      ::_exit(connected ? 0 : 1);
    }
    ASSERT_EQ(exitCode(connector), 0);
    const std::string line = controlRequestLine(
        {Verb::block, {"org.example.App"}, wallNow() + WallDuration(3600), false});
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    char reply[512] = {};
    const int length = readLineRaw(fd, reply, sizeof(reply) - 1, 3000);
    ::close(fd);
    ASSERT_GT(length, 0);
    EXPECT_NE(std::strstr(reply, "the asking process has gone"), nullptr) << reply;
    EXPECT_EQ(authority_->asked.load(), before);
  }
  const auto list = ask({Verb::list, {}, std::nullopt, true});
  EXPECT_EQ(list.out.find("org.example.App"), std::string::npos) << list.out;
}

// A block of the administrator's policy (managed.d beside the list) is not ended through the
// socket, root's request included, and nobody is asked for a password for it; the reply says
// why. The list's own blocks of other applications end as before.
TEST_F(ControlServerTest, APolicyBlockIsNotEndedThroughTheSocket) {
  const auto end = std::to_string(static_cast<long long>(secondsSince1970(wallNow())) + 3600);
  std::filesystem::create_directories(dir_.path() / "managed.d");
  {
    std::ofstream policy(dir_.path() / "managed.d/school.plist");
    policy << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>blocked</key><dict>"
              "<key>org.example.Game</key><integer>"
           << end << "</integer></dict></dict></plist>";
  }
  const int before = authority_->asked.load();
  const auto refused = ask({Verb::unblock, {"org.example.Game"}, std::nullopt, false});
  EXPECT_EQ(refused.status, kCtlFailed);
  EXPECT_NE(refused.err.find("org.example.Game is set by your administrator's policy, until "),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(authority_->asked.load(), before);
  const auto list = ask({Verb::list, {}, std::nullopt, false});
  // The ID's column is as wide as the widest ID listed.
  const auto game = list.out.find("org.example.Game ");
  ASSERT_NE(game, std::string::npos) << list.out;
  const auto after = list.out.find_first_not_of(' ', game + std::strlen("org.example.Game"));
  EXPECT_EQ(list.out.compare(after, std::strlen("blocked until"), "blocked until"), 0) << list.out;
  EXPECT_NE(list.out.find("; set by your administrator's policy"), std::string::npos);
}

// A request line must come whole within the deadline from the connect, however it trickles.
TEST_F(ControlServerTest, ARequestThatTricklesIsCutAtTheDeadline) {
  const sockaddr_un where = address();
  const int fd = connectRaw(where);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  for (const char* piece : {"{", "\"verb", "\""}) {
    ::send(fd, piece, std::strlen(piece), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  char reply[512] = {};
  const int length = readLineRaw(fd, reply, sizeof(reply) - 1, 3000);
  ::close(fd);
  ASSERT_GT(length, 0);
  EXPECT_NE(std::strstr(reply, "no whole line came within 2 s"), nullptr) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(ControlServer::kRequestTimeoutMs + 500));
}

// Sixteen users, each a real process holding all the connections it can (subscriptions and
// connections that never send a line, made again as they are closed), lock no one else out:
// another user's status and block are answered within a second each time, root's too, and
// another user's subscription (a window's) gets its events. Once with the shares as they are,
// and once with so few places for all users that they are always taken, so that the users
// holding the most must give way.
TEST_F(ControlServerTest, SixteenUsersHoldingIdleConnectionsLockOutNoOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  ControlAdmission::Limits few;
  few.connectionsOfUsers = 48;
  for (const auto& limits : {ControlAdmission::Limits{}, few}) {
    SCOPED_TRACE("places for all users: " + std::to_string(limits.connectionsOfUsers));
    restart(false, limits);
    const sockaddr_un where = address();
    const std::string events = controlRequestLine({Verb::events, {}, std::nullopt, false});
    const std::string status = controlRequestLine({Verb::status, {}, std::nullopt, false});
    const std::string block = controlRequestLine(
        {Verb::block, {"org.example.App"}, wallNow() + WallDuration(3600), false});
    constexpr int kUsers = 16;
    constexpr int kEach = 24;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KilledAtEnd abusers;
    for (int u = 0; u < kUsers; ++u) {
      abusers.pids.push_back(forkAs(static_cast<uid_t>(62000 + u), [&] {
        int fds[kEach];
        for (auto& fd : fds) fd = -1;
        for (bool told = false;; told = true) {
          // A few new connections at a time in place of those closed; the first four of them
          // listen, the rest say nothing at all.
          int made = 0;
          for (int i = 0; i < kEach && made < 3; ++i) {
            if (fds[i] >= 0) continue;
            fds[i] = connectRaw(where);
            ++made;
            if (fds[i] >= 0 && i < 4) ::send(fds[i], events.data(), events.size(), MSG_NOSIGNAL);
          }
          if (!told) [[maybe_unused]]
            auto n = ::write(ready[1], "r", 1);
          pollfd polls[kEach];
          for (int i = 0; i < kEach; ++i) polls[i] = {fds[i], POLLIN, 0};
          ::poll(polls, kEach, 50);
          for (int i = 0; i < kEach; ++i) {
            if (fds[i] < 0 || polls[i].revents == 0) continue;
            char buffer[512];
            const ssize_t n = ::recv(fds[i], buffer, sizeof(buffer), MSG_DONTWAIT);
            // A listener's first line is its subscription; anything else, or the end, is a
            // refusal or a connection cut.
            if (n > 0 && i < 4 &&
                ::memmem(buffer, static_cast<std::size_t>(n), "\"status\":0", 10) != nullptr) {
              continue;
            }
            ::close(fds[i]);
            fds[i] = -1;
          }
        }
        return 0;
      }));
    }
    ::close(ready[1]);
    for (int u = 0; u < kUsers; ++u) ASSERT_TRUE(byteWithin(ready[0], 5000)) << "user " << u;
    ::close(ready[0]);
    // The abusers' first connections are all in, or refused, by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    int subscribed[2];
    ASSERT_EQ(::pipe(subscribed), 0);
    const pid_t window = forkAs(62101, [&] {
      const int fd = connectRaw(where);
      if (fd < 0 || ::send(fd, events.data(), events.size(), MSG_NOSIGNAL) < 0) return 1;
      char line[512];
      const int length = readLineRaw(fd, line, sizeof(line), 1000);
      if (length < 0 ||
          ::memmem(line, static_cast<std::size_t>(length), "\"status\":0", 10) == nullptr) {
        return 2;
      }
      [[maybe_unused]] auto n = ::write(subscribed[1], "s", 1);
      const int event = readLineRaw(fd, line, sizeof(line), 3000);
      return event > 0 && ::memmem(line, static_cast<std::size_t>(event), "\"event\":\"drop\"",
                                   14) != nullptr
                 ? 0
                 : 3;
    });
    const pid_t user = forkAs(62100, [&] {
      for (int round = 0; round < 6; ++round) {
        for (const std::string* request : {&status, &block}) {
          timespec start{};
          timespec end{};
          ::clock_gettime(CLOCK_MONOTONIC, &start);
          const int fd = connectRaw(where);
          if (fd < 0) return 10 + round;
          ::send(fd, request->data(), request->size(), MSG_NOSIGNAL);
          char line[1024];
          const int length = readLineRaw(fd, line, sizeof(line), 1000);
          ::close(fd);
          ::clock_gettime(CLOCK_MONOTONIC, &end);
          if (length < 0) return 20 + round;
          if (::memmem(line, static_cast<std::size_t>(length), "\"status\":0", 10) == nullptr) {
            return 30 + round;
          }
          if (end.tv_sec - start.tv_sec > 1) return 40 + round;
        }
        ::usleep(200'000);
      }
      return 0;
    });
    ::close(subscribed[1]);
    EXPECT_TRUE(byteWithin(subscribed[0], 3000)) << "the window could not subscribe";
    ::close(subscribed[0]);
    server_->publish("org.example.App", window, std::nullopt, 62101);
    for (int i = 0; i < 3; ++i) {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(ask({Verb::status, {}, std::nullopt, false}).out, "The filter is running.\n");
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    }
    EXPECT_EQ(exitCode(user), 0) << "another user's status or block, answered within 1 s";
    EXPECT_EQ(exitCode(window), 0) << "the window's subscription got its event";
  }
}

// A user sees everyone's blocks and their own, never another user's own: in list as text and
// as JSON, read from the file or from what the filter enforces, nor among the blocks an unblock
// of a mistyped ID may have meant. Root, and whom the authority lets see all, see every block.
TEST_F(ControlServerTest, AUserSeesEveryonesBlocksAndTheirOwnAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const double end = secondsSince1970(wallNow()) + 3600;
  const auto blocks = [end](std::initializer_list<const char*> ids) {
    PlistDictionary dictionary;
    for (const char* id : ids) {
      dictionary.entries.emplace_back(std::string(id), PlistValue(static_cast<std::int64_t>(end)));
    }
    return PlistValue(std::move(dictionary));
  };
  PlistDictionary users;
  users.entries.emplace_back(std::string("62200"), blocks({"org.example.Mine"}));
  users.entries.emplace_back(std::string("62201"), blocks({"org.example.Theirs"}));
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("blocked"), blocks({"org.example.Everyone"}));
  vendor.entries.emplace_back(std::string("blockedForUsers"), PlistValue(users));
  ASSERT_TRUE(store_
                  ->edit([&](PlistDictionary& stored) -> std::optional<std::string> {
                    stored = vendor;
                    return std::nullopt;
                  })
                  .ok());
  const auto configuration = std::make_shared<const std::optional<PlistDictionary>>(vendor);

  const std::vector<std::string> requests = {
      controlRequestLine({Verb::list, {}, std::nullopt, false}),
      controlRequestLine({Verb::list, {}, std::nullopt, true}),
      controlRequestLine({Verb::unblock, {"org.example.Theirz"}, std::nullopt, false}),
      controlRequestLine({Verb::unblock, {"org.example.Mina"}, std::nullopt, false}),
      controlRequestLine({Verb::blocks, {}, std::nullopt, false}),
  };
  // What each request shows the user: 1 everyone's block, 2 the user's own, 4 the other's.
  const auto seenBy = [&](uid_t uid, const std::string& request) {
    const sockaddr_un where = address();
    return exitCode(forkAs(uid, [&] {
      const int fd = connectRaw(where);
      if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 64;
      char line[8192];
      const int length = readLineRaw(fd, line, sizeof(line), 2000);
      if (length < 0) return 65;
      const auto has = [&](const char* text) {
        return ::memmem(line, static_cast<std::size_t>(length), text, std::strlen(text)) != nullptr;
      };
      return (has("org.example.Everyone") ? 1 : 0) | (has("org.example.Mine") ? 2 : 0) |
             (has("org.example.Theirs") ? 4 : 0);
    }));
  };
  const std::string unblockTheirs =
      controlRequestLine({Verb::unblock, {"org.example.Theirs"}, std::nullopt, false});
  const auto replyHas = [&](uid_t uid, const std::string& request, const char* text) {
    const sockaddr_un where = address();
    return exitCode(forkAs(uid, [&] {
      const int fd = connectRaw(where);
      if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 64;
      char line[8192];
      const int length = readLineRaw(fd, line, sizeof(line), 2000);
      if (length < 0) return 65;
      return ::memmem(line, static_cast<std::size_t>(length), text, std::strlen(text)) != nullptr
                 ? 1
                 : 0;
    }));
  };
  for (const bool enforced : {false, true}) {
    SCOPED_TRACE(enforced ? "as enforced" : "from the file");
    authority_->administrator.store(0);
    restart(false, {},
            enforced ? std::function<EnforcedBlocks()>([&] {
              return EnforcedBlocks{configuration, nullptr};
            })
                     : std::function<EnforcedBlocks()>{});
    EXPECT_EQ(seenBy(62200, requests[0]), 1 | 2) << "text";
    EXPECT_EQ(seenBy(62200, requests[1]), 1 | 2) << "JSON";
    EXPECT_EQ(seenBy(62200, requests[2]), 0) << "no hint of the other's block";
    EXPECT_EQ(seenBy(62200, requests[3]), 2) << "a hint of one's own";
    EXPECT_EQ(seenBy(62200, requests[4]), 1 | 2) << "the list apps and why judge by";
    EXPECT_EQ(seenBy(62201, requests[0]), 1 | 4);
    // Ending another user's own block is ending nothing to this one: nobody is asked, nothing
    // is ended, and the answer tells nothing of it.
    const int asked = authority_->asked.load();
    EXPECT_EQ(replyHas(62200, unblockTheirs, "org.example.Theirs: was not blocked"), 1);
    EXPECT_EQ(authority_->asked.load(), asked);
    EXPECT_NE(
        testing::readFile((dir_.path() / "blocklist.plist").string()).find("org.example.Theirs"),
        std::string::npos);
    authority_->administrator.store(62201);
    EXPECT_EQ(seenBy(62201, requests[0]), 1 | 2 | 4) << "an administrator sees all";
    EXPECT_EQ(seenBy(62201, requests[1]), 1 | 2 | 4);
    EXPECT_EQ(seenBy(62201, requests[4]), 1 | 2 | 4);
    const auto list = ask({Verb::list, {}, std::nullopt, false});
    for (const char* id : {"org.example.Everyone", "org.example.Mine", "org.example.Theirs"}) {
      EXPECT_NE(list.out.find(id), std::string::npos) << "root sees " << id << "\n" << list.out;
    }
  }
}

// A caller that asks for long lists and reads none of them holds no worker for ever: once its
// replies have waited the send timeout they are given up, and its next request is answered.
TEST_F(ControlServerTest, ACallerThatDoesNotReadItsListHoldsNoWorker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PlistDictionary blocked;
  for (int i = 0; i < 20000; ++i) {
    blocked.entries.emplace_back("org.example.LongNameOfAnApplication" + std::to_string(i),
                                 PlistValue(std::int64_t{4102444800}));
  }
  PlistDictionary vendor;
  vendor.entries.emplace_back(std::string("blocked"), PlistValue(std::move(blocked)));
  const auto configuration = std::make_shared<const std::optional<PlistDictionary>>(vendor);
  sendTimeoutMs_ = 300;
  restart(false, {}, [&] { return EnforcedBlocks{configuration, nullptr}; });
  const sockaddr_un where = address();
  const std::string list = controlRequestLine({Verb::list, {}, std::nullopt, false});
  const std::string status = controlRequestLine({Verb::status, {}, std::nullopt, false});
  const pid_t caller = forkAs(62300, [&] {
    // As many unread lists as a user may have at work at once.
    for (int i = 0; i < ControlServer::kRequestsAtOnce; ++i) {
      const int fd = connectRaw(where);
      if (fd < 0 || ::send(fd, list.data(), list.size(), MSG_NOSIGNAL) < 0) return 1;
    }
    ::usleep(100'000);
    const int fd = connectRaw(where);
    if (fd < 0 || ::send(fd, status.data(), status.size(), MSG_NOSIGNAL) < 0) return 2;
    char line[512];
    const int length = readLineRaw(fd, line, sizeof(line), 3000);
    return length > 0 && ::memmem(line, static_cast<std::size_t>(length), "\"status\":0", 10) ? 0
                                                                                              : 3;
  });
  EXPECT_EQ(exitCode(caller), 0) << "the status waited behind the unread lists";
}

}  // namespace
}  // namespace tey
