// fetch, the live tests' client: connects to a bulk server and reports what happened, in the
// ways the tests need a connection to be made, hidden or handed on. `fetch --help` lists its
// options and helper modes; the tables below are that list.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fetch_churn.h"
#include "fetch_connect.h"
#include "fetch_datagrams.h"
#include "fetch_handover.h"

namespace fetch {
namespace {

// Turns a command line into one exchange with a server and an exit status. The main function first
// tries the helper modes; failing that, it fills an Options from the positional arguments and the
// flag table and passes it to run, on a second thread if asked. There the special exchanges are
// tried first, and what remains is a plain UDP or TCP fetch, whose TCP steps follow the life of
// one connection: connect, exec, idle, request, handover, read. The two tables drive both the
// parsing and the printed help, so the two cannot drift apart.
int exeMode(char**) {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n < 0) return 1;
  // readlink does not end the path with a null byte, so the count it returned bounds the print.
  std::printf("%.*s\n", static_cast<int>(n), path);
  return 0;
}

// Helper modes: "fetch MODE ARGS...", each its own program's job.
struct Mode {
  const char* name;
  // The exact number of arguments after the mode's name; more or fewer is a usage error.
  int args;
  const char* words;
  const char* help;
  // Receives argv from the first argument after the mode's name, so its argv[0] is, for example,
  // the FD of "--hold FD MS". The result is the exit status.
  int (*run)(char** argv);
};
constexpr Mode kModes[] = {
    {"--exe", 0, "", "print this program's own path", exeMode},
    {"--hold", 2, "FD MS", "wait up to MS ms on an inherited connection and report how it ended",
     holdMode},
    {"--drain", 1, "FD", "read an inherited connection to its end (\"reading at MICROS\" first)",
     drainMode},
    {"--take", 1, "FD", "the same, for a connection received over the inherited Unix socket FD",
     takeMode},
    {"--connect", 4, "FD HOST PORT BYTES",
     "connect an inherited TCP socket that is not connected yet, and fetch BYTES", connectMode},
    {"--send", 4, "FD HOST PORT COUNT",
     "send COUNT datagrams to HOST PORT through an inherited datagram socket, each echoed",
     sendMode},
};

// Options of a fetch, after "HOST PORT BYTES [PACE]".
struct Flag {
  const char* name;
  // Also steers the parser: when it is not null, the next command line argument is consumed as the
  // value, whatever it looks like.
  const char* value;  // its value's name, or nullptr for none
  const char* help;
  // Called in command line order, so a repeated option keeps its last value. The lambdas in the
  // table capture nothing, which lets them convert to this plain function pointer.
  void (*set)(Options& o, const char* value);
};
constexpr Flag kFlags[] = {
    {"--repeat", "K",
     "connect K times and print each connect time in microseconds (with --idle, one more "
     "connection follows and is held)",
     [](Options& o, const char* v) { o.repeat = std::atoi(v); }},
    {"--from", "PORT", "use this local port (closed with a reset, so it is free again at once)",
     [](Options& o, const char* v) { o.from = std::atoi(v); }},
    {"--udp", nullptr, "send BYTES/512 datagrams of 512 bytes and wait for each echo",
     [](Options& o, const char*) { o.udp = true; }},
    {"--unconnected", nullptr,
     "with --udp: never connect the socket; each datagram is sent with the server's address",
     [](Options& o, const char*) { o.unconnected = o.udp = true; }},
    {"--flood", nullptr, "with --udp: send them back to back from 200 sockets, waiting for nothing",
     [](Options& o, const char*) { o.flood = true; }},
    {"--udplite", nullptr, "with --udp: UDP-Lite instead of UDP",
     [](Options& o, const char*) { o.udplite = o.udp = true; }},
    {"--ipv6-header", "H",
     "send with an IPv6 extension header: hbh, dst, rthdr (segment routing) or rthdr8 (eight "
     "segments, 136 bytes)",
     [](Options& o, const char* v) { o.ipv6Header = v; }},
    {"--ping", nullptr, "send BYTES/512 ICMP echo requests from a ping socket, each answered",
     [](Options& o, const char*) { o.ping = true; }},
    {"--thread", nullptr, "do it all on a second thread; the first one ends (pthread_exit) first",
     [](Options& o, const char*) { o.thread = true; }},
    {"--in-child", nullptr,
     "do it all in a child forked first (a new process that never execed); this one waits and "
     "exits as it does",
     [](Options& o, const char*) { o.inChild = true; }},
    {"--uring", nullptr,
     "TCP through io_uring, the socket made straight into the ring's file table",
     [](Options& o, const char*) { o.uring = true; }},
    {"--sacrifice", nullptr,
     "with --udp: socket A sends two datagrams at once; then socket B takes A's port and "
     "exchanges BYTES/512 datagrams",
     [](Options& o, const char*) { o.sacrifice = true; }},
    {"--give", "PATH",
     "once the request is sent, hand the connection over a Unix socket to \"PATH --take FD\" "
     "(\"handed over with N bytes queued\"); this one exits",
     [](Options& o, const char* v) { o.give = v; }},
    {"--fork-exec", "PATH",
     "once the request is sent, fork; the child (\"inherited with N bytes queued\") becomes "
     "\"PATH --drain FD\"; the parent exits (with --udp --unconnected: after two echoes the "
     "child becomes \"PATH --send FD HOST PORT COUNT\" for the rest, and the parent waits for it)",
     [](Options& o, const char* v) { o.forkExec = v; }},
    {"--zombie-maker", "PATH",
     "a child makes the socket and ends unreaped (a zombie); its child becomes \"PATH --connect "
     "FD HOST PORT BYTES\" and connects it",
     [](Options& o, const char* v) { o.zombieMaker = v; }},
    {"--handoff", nullptr, "fork once connected; the parent exits and the child reads on",
     [](Options& o, const char*) { o.handoff = true; }},
    {"--hide", "MS", "while connecting, hold the socket only in a Unix socket for MS ms",
     [](Options& o, const char* v) { o.hideMs = std::atoi(v); }},
    {"--idle", "MS",
     "once connected (with --udp: after the first echo), wait MS ms with nothing sent (ending "
     "early if the connection fails)",
     [](Options& o, const char* v) { o.idleMs = std::atoi(v); }},
    {"--exec", "PATH",
     "once connected, become \"PATH --hold FD MS\", the socket kept open across the exec",
     [](Options& o, const char* v) { o.exec = v; }},
    {"--churn", "SECONDS",
     "one short exchange after another, TCP and UDP in turn, over each of the comma-separated "
     "HOSTs; a line per attempt: \"START_MS END_MS tcp|udp ok|error\"",
     [](Options& o, const char* v) { o.churnSeconds = std::atoi(v); }},
    {"--flood-connects", "SECONDS",
     "TCP connects one after another, each closed at once; one line at the end: \"attempts N "
     "ok M ERRNO=COUNT...\". With --udp: a datagram from a new socket each, sent with its "
     "address; ok counts the echoes (\"attempts N ok ECHOES sent M ERRNO=COUNT...\")",
     [](Options& o, const char* v) { o.floodSeconds = std::atoi(v); }},
    {"--edges", nullptr,
     "with --flood-connects: a line \"edge MICROS ok|ERRNO\" (when it began, wall clock) at the "
     "first attempt and at each one whose outcome differs from the one before, which gets "
     "\"until MICROS OUTCOME\" first",
     [](Options& o, const char*) { o.edges = true; }},
    {"--close-at-once", nullptr,
     "with --flood-connects --udp: each socket is closed right after its datagram is sent, so "
     "no echo comes back (the server counts what arrives)",
     [](Options& o, const char*) { o.closeAtOnce = true; }},
    {"--rate", "N",
     "with --flood-connects: at most N connects a second; with --churn: N exchanges a second",
     [](Options& o, const char* v) { o.floodRate = std::atoi(v); }},
    {"--then-exec", "PATH",
     "with --churn: once it ends, become \"PATH HOST PORT BYTES\", the same process as another "
     "program",
     [](Options& o, const char* v) { o.thenExec = v; }},
};

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: fetch HOST PORT BYTES [PACE] [OPTION...]\n"
               "  connects over TCP, asks for BYTES (paced, PACE KiB a millisecond) and reads to\n"
               "  the end; prints \"ok BYTES CONNECT_US\" or \"error NAME after BYTES bytes at\n"
               "  MICROS\" (microseconds since 1970) and exits 0 or 1.\n");
  for (const auto& flag : kFlags) {
    std::fprintf(to, "  %s%s%s\n      %s\n", flag.name, flag.value ? " " : "",
                 flag.value ? flag.value : "", flag.help);
  }
  for (const auto& mode : kModes) {
    std::fprintf(to, "   or: fetch %s%s%s\n      %s\n", mode.name, mode.args ? " " : "", mode.words,
                 mode.help);
  }
}

int run(const Options& o) {
  if (o.zombieMaker) zombieMaker(o);
  if (o.floodSeconds > 0) return connectFlood(o);
  if (o.churnSeconds > 0) {
    const int status = churn(o);
    if (o.thenExec == nullptr) return status;
    std::fflush(stdout);
    const std::string bytes = std::to_string(o.bytes);
    const char* const argv[] = {o.thenExec, o.host, o.port, bytes.c_str(), nullptr};
    ::execv(o.thenExec, const_cast<char* const*>(argv));
    fail(strerrorname_np(errno));
  }
  if (o.ping) return pingExchange(o);
  if (o.uring) return uringFetch(o);
  if (o.sacrifice) return sacrifice(o);
  if (o.repeat > 0) {
    for (int i = 0; i < o.repeat; ++i) {
      long long micros = 0;
      const int fd = connectTo(o, micros);
      if (fd < 0) {
        std::printf("error %s\n", strerrorname_np(errno));
        return 1;
      }
      std::printf("%lld\n", micros);
      ::close(fd);
    }
    if (o.idleMs == 0) return 0;
  }
  long long micros = 0;
  const int fd = connectTo(o, micros);
  if (fd < 0) fail(strerrorname_np(errno));
  if (o.udp) {
    const int status = udpExchange(o, fd);
    ::close(fd);
    return status;
  }
  execIfAsked(o, fd);
  if (o.idleMs > 0) {
    // The server sends nothing before the request: only a failure ends the wait early.
    std::printf("connected\n");
    std::fflush(stdout);
    waitIdle(fd, o.idleMs);
  }
  const std::string request = std::to_string(o.bytes) + " " + o.pace + "\n";
  if (::write(fd, request.data(), request.size()) < 0) fail(strerrorname_np(errno));
  handOverIfAsked(o, fd);
  const unsigned long long got = readToEnd(fd);
  if (got != o.bytes) fail("short", got);
  std::printf("ok %llu %lld\n", got, micros);
  if (o.from) closeNow(fd);
  return 0;
}

}  // namespace
}  // namespace fetch

int main(int argc, char** argv) {
  using namespace fetch;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    printUsage(stdout);
    return 0;
  }
  for (const auto& mode : kModes) {
    if (argc >= 2 && std::string_view(argv[1]) == mode.name) {
      if (argc != mode.args + 2) {
        std::fprintf(stderr, "fetch: %s takes %s\n", mode.name, mode.words);
        return 2;
      }
      return mode.run(argv + 2);
    }
  }
  if (argc < 4) {
    printUsage(stderr);
    return 2;
  }
  Options o;
  o.host = argv[1];
  o.port = argv[2];
  o.bytes = std::strtoull(argv[3], nullptr, 10);
  int at = 4;
  if (at < argc && argv[at][0] != '-') o.pace = argv[at++];
  for (; at < argc; ++at) {
    const Flag* flag = nullptr;
    for (const auto& candidate : kFlags) {
      if (std::string_view(argv[at]) == candidate.name) flag = &candidate;
    }
    if (flag == nullptr) {
      std::fprintf(stderr, "fetch: unknown option %s\n", argv[at]);
      return 2;
    }
    const char* value = "";
    if (flag->value) {
      if (at + 1 >= argc) {
        std::fprintf(stderr, "fetch: %s needs %s\n", flag->name, flag->value);
        return 2;
      }
      value = argv[++at];
    }
    flag->set(o, value);
  }
  if (o.inChild) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) fail(strerrorname_np(errno));
    if (child == 0) {
      const int status = run(o);
      std::fflush(stdout);
      std::_Exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (o.thread) {
    // The first thread ends; the process lives on in the second, which does the work.
    static Options shared = o;
    pthread_t worker;
    pthread_create(
        &worker, nullptr,
        [](void*) -> void* {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const int status = run(shared);
          std::fflush(stdout);
          std::_Exit(status);
        },
        nullptr);
    pthread_exit(nullptr);
  }
  return run(o);
}
