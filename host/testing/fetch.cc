// A test client. "fetch HOST PORT BYTES [PACE]" connects over TCP, asks for BYTES (optionally
// paced, KiB a millisecond) and reads to the end; it prints "ok BYTES CONNECT_US" or "error
// NAME after BYTES bytes at MICROS" (the wall clock, microseconds since 1970) and exits 0 or 1.
// Options, after those:
//   --repeat K        connect K times and print each connect time in microseconds
//   --from PORT       use this local port (closed with a reset, so it is free again at once)
//   --udp             send BYTES/512 datagrams of 512 bytes and wait for each echo instead
//   --flood           with --udp: send them back to back from 200 sockets, waiting for nothing
//   --ipv6-header H   send with an IPv6 extension header: hbh, dst, rthdr (segment routing) or
//                     rthdr8 (segment routing through eight segments, 136 bytes)
//   --udplite         with --udp: UDP-Lite instead of UDP
//   --ping            send BYTES/512 ICMP echo requests from a ping socket, each answered
//   --thread          do it all on a second thread; the first one ends (pthread_exit) first
//   --uring           TCP through io_uring, the socket made straight into the ring's file
//                     table (in no descriptor of the process)
//   --sacrifice       with --udp: socket A sends two datagrams at once; then socket B takes
//                     A's port and exchanges BYTES/512 datagrams with the server
//   --give PATH       once the request is sent, hand the connection over a Unix socket to a
//                     new process "PATH --take FD" that reads on; this one exits
//   --fork-exec PATH  once the request is sent, fork; the child becomes "PATH --drain FD" and
//                     reads on; the parent exits
//   --handoff         fork once connected; the parent exits and the child reads on
//   --hide MS         while connecting, hold the socket only in a Unix socket for MS ms
//   --idle MS         once connected, wait MS ms with nothing sent (ending early if the
//                     connection fails meanwhile), then go on
//   --exec PATH       once connected, become PATH (run as "PATH --hold FD MS", the socket kept
//                     open across the exec); with --idle MS, the held socket waits MS ms
//   --churn SECONDS   for that long, one short exchange after another, TCP and UDP in turn,
//                     over each of the comma-separated HOSTs; one line per attempt:
//                     "START_MS END_MS tcp|udp ok|error" (milliseconds since 1970)
// "fetch --exe" prints its own executable's path; "fetch --hold FD MS" waits up to MS ms on an
// inherited connection and reports how it ended; "fetch --drain FD" reads an inherited
// connection to its end, "fetch --take FD" a connection received over the inherited Unix
// socket FD; both print "reading at MICROS" first.
#include <fcntl.h>
#include <liburing.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip6.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  const char* host = nullptr;
  const char* port = nullptr;
  unsigned long long bytes = 0;
  const char* pace = "0";
  int repeat = 0;
  int from = 0;
  bool udp = false;
  bool flood = false;
  std::string ipv6Header;
  bool handoff = false;
  int hideMs = 0;
  int churnSeconds = 0;
  int idleMs = 0;
  const char* exec = nullptr;
  bool udplite = false;
  bool ping = false;
  bool thread = false;
  bool uring = false;
  bool sacrifice = false;
  const char* give = nullptr;
  const char* forkExec = nullptr;
};

long long wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(const char* what, unsigned long long got = 0) {
  std::printf("error %s after %llu bytes at %lld\n", what, got, wallMicros());
  std::fflush(stdout);
  std::_Exit(1);
}

// Waits up to ms on a connection that the peer leaves silent; only a failure ends it early,
// and is reported.
void waitIdle(int fd, int ms) {
  pollfd wait{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&wait, 1, ms) <= 0) return;
  int error = 0;
  socklen_t length = sizeof(error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  fail(error ? strerrorname_np(error) : "closed");
}

// The bytes of one IPv6 extension header with nothing in it but padding, or of a segment
// routing header whose only segment is the destination itself.
std::vector<unsigned char> extensionHeader(const std::string& kind, const sockaddr_in6& to) {
  if (kind == "rthdr" || kind == "rthdr8") {
    const int segments = kind == "rthdr" ? 1 : 8;
    std::vector<unsigned char> h(8 + 16 * segments, 0);
    h[1] = static_cast<unsigned char>(2 * segments);  // length in 8-byte units past the first 8
    h[2] = 4;                                         // segment routing
    h[3] = 0;                                         // segments left
    h[4] = static_cast<unsigned char>(segments - 1);  // last entry
    for (int i = 0; i < segments; ++i) std::memcpy(h.data() + 8 + 16 * i, &to.sin6_addr, 16);
    return h;
  }
  std::vector<unsigned char> h(8, 0);
  h[2] = 1;  // PadN over the remaining 6 bytes
  h[3] = 4;
  return h;
}

void setIpv6Header(int fd, const std::string& kind, const sockaddr* to) {
  if (kind.empty()) return;
  const auto* to6 = reinterpret_cast<const sockaddr_in6*>(to);
  const auto header = extensionHeader(kind, *to6);
  const int option = kind == "hbh" ? IPV6_HOPOPTS : kind == "dst" ? IPV6_DSTOPTS : IPV6_RTHDR;
  if (::setsockopt(fd, IPPROTO_IPV6, option, header.data(),
                   static_cast<socklen_t>(header.size())) != 0) {
    fail(strerrorname_np(errno));
  }
}

// One descriptor over a Unix socket (SCM_RIGHTS), with one byte of data.
struct DescriptorMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

void sendDescriptor(int via, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  if (::sendmsg(via, &m.message, 0) != 1) fail(strerrorname_np(errno));
}

int receiveDescriptor(int via) {
  DescriptorMessage m;
  if (::recvmsg(via, &m.message, 0) != 1) fail(strerrorname_np(errno));
  const cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) fail("no descriptor");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return fd;
}

// Sends fd through a Unix socket, closes it here, waits, and takes it back: meanwhile no
// process holds it.
int hideFor(int fd, int ms) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) fail(strerrorname_np(errno));
  sendDescriptor(pair[0], fd);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  fd = receiveDescriptor(pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  return fd;
}

int connectTo(const Options& o, long long& micros) {
  addrinfo hints{};
  hints.ai_socktype = o.udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(o.host, o.port, &hints, &found) != 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(found->ai_family, hints.ai_socktype, o.udplite ? IPPROTO_UDPLITE : 0);
  if (o.from) {
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_storage local{};
    std::memcpy(&local, found->ai_addr, found->ai_addrlen);
    if (found->ai_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&local);
      in->sin_addr.s_addr = htonl(INADDR_ANY);
      in->sin_port = htons(static_cast<std::uint16_t>(o.from));
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
      in6->sin6_addr = in6addr_any;
      in6->sin6_port = htons(static_cast<std::uint16_t>(o.from));
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), found->ai_addrlen) != 0) {
      fail(strerrorname_np(errno));
    }
  }
  if (found->ai_family == AF_INET6) setIpv6Header(fd, o.ipv6Header, found->ai_addr);
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  if (o.hideMs > 0) {
    // The first packet leaves while the socket is hidden.
    const int flags = O_NONBLOCK;
    ::fcntl(fd, F_SETFL, flags);
    rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) fail(strerrorname_np(errno));
    fd = hideFor(fd, o.hideMs);
    pollfd wait{fd, POLLOUT, 0};
    ::poll(&wait, 1, 5000);
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    ::fcntl(fd, F_SETFL, 0);
    rc = error == 0 ? 0 : -1;
    errno = error;
  } else {
    rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  }
  micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start)
               .count();
  ::freeaddrinfo(found);
  if (rc != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Closes with a reset, so that the local port is free again at once.
void closeNow(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  ::close(fd);
}

int udpExchange(const Options& o, int fd) {
  const unsigned long long count = std::max(1ull, o.bytes / 512);
  char datagram[512] = {};
  char echo[512];
  if (o.flood) {
    // Packets held in a queue still count against their socket's send buffer: spread them
    // over many sockets (many connections, too), and never wait.
    std::vector<int> fds = {fd};
    for (int i = 1; i < 200; ++i) {
      long long ignored = 0;
      Options one = o;
      one.from = 0;
      const int extra = connectTo(one, ignored);
      if (extra >= 0) fds.push_back(extra);
    }
    unsigned long long sent = 0;
    for (unsigned long long i = 0; i < count; ++i) {
      const int to = fds[i % fds.size()];
      if (::send(to, datagram, sizeof(datagram), MSG_DONTWAIT) == sizeof(datagram)) ++sent;
    }
    std::printf("sent %llu\n", sent);
    return 0;
  }
  for (unsigned long long i = 0; i < count; ++i) {
    if (::send(fd, datagram, sizeof(datagram), 0) < 0) fail(strerrorname_np(errno), i * 512);
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 300) != 1) fail("timeout", i * 512);
    if (::recv(fd, echo, sizeof(echo), 0) < 0) fail(strerrorname_np(errno), i * 512);
  }
  std::printf("ok %llu 0\n", count * 512);
  return 0;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One short exchange; true when it went through whole.
bool exchangeOnce(Options o) {
  long long micros = 0;
  const int fd = connectTo(o, micros);
  if (fd < 0) return false;
  bool ok = true;
  char buffer[4096];
  if (o.udp) {
    for (int i = 0; i < 2 && ok; ++i) {
      // A second for the echo: a busy machine must not look like a refusal.
      pollfd wait{fd, POLLIN, 0};
      ok = ::send(fd, buffer, 256, 0) == 256 && ::poll(&wait, 1, 1000) == 1 &&
           ::recv(fd, buffer, sizeof(buffer), 0) == 256;
    }
  } else {
    const std::string request = std::to_string(o.bytes) + " 0\n";
    unsigned long long got = 0;
    ok = ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    while (ok) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) {
        ok = n == 0 && got == o.bytes;
        break;
      }
      got += static_cast<unsigned long long>(n);
    }
  }
  ::close(fd);
  return ok;
}

int churn(const Options& o) {
  std::vector<std::string> hosts;
  for (std::string list = o.host; !list.empty();) {
    const auto comma = list.find(',');
    hosts.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.churnSeconds);
  for (unsigned long long n = 0; std::chrono::steady_clock::now() < end; ++n) {
    Options one = o;
    one.host = hosts[n / 2 % hosts.size()].c_str();
    one.udp = n % 2 == 1;
    const long long start = nowMs();
    const bool ok = exchangeOnce(one);
    std::printf("%lld %lld %s %s\n", start, nowMs(), one.udp ? "udp" : "tcp", ok ? "ok" : "error");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return 0;
}

// Reads a connection to its end; reports how it ended.
int drain(int fd) {
  std::printf("reading at %lld\n", wallMicros());
  std::fflush(stdout);
  unsigned long long got = 0;
  static char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) fail(strerrorname_np(errno), got);
    if (n == 0) break;
    got += static_cast<unsigned long long>(n);
  }
  std::printf("ok %llu 0\n", got);
  return 0;
}

addrinfo* resolve(const Options& o, int type) {
  addrinfo hints{};
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(o.host, o.port ? o.port : "0", &hints, &found) != 0) fail("EINVAL");
  return found;
}

// ICMP echo from a ping socket: the kernel chooses the identifier and checks the replies.
int pingExchange(const Options& o) {
  addrinfo* to = resolve(o, SOCK_DGRAM);
  const bool v6 = to->ai_family == AF_INET6;
  const int fd = ::socket(to->ai_family, SOCK_DGRAM, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) fail(strerrorname_np(errno));
  const unsigned long long count = std::max(1ull, o.bytes / 512);
  unsigned char echo[512 + 8] = {};
  for (unsigned long long i = 0; i < count; ++i) {
    echo[0] = v6 ? 128 : 8;
    echo[6] = static_cast<unsigned char>(i >> 8);
    echo[7] = static_cast<unsigned char>(i);
    if (::sendto(fd, echo, sizeof(echo), 0, to->ai_addr, to->ai_addrlen) < 0) {
      fail(strerrorname_np(errno), i * 512);
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 300) != 1) fail("timeout", i * 512);
    unsigned char reply[1024];
    if (::recv(fd, reply, sizeof(reply), 0) < 0) fail(strerrorname_np(errno), i * 512);
  }
  std::printf("ok %llu 0\n", count * 512);
  return 0;
}

// TCP through io_uring with a direct descriptor: the socket is only in the ring's table.
int uringFetch(const Options& o) {
  addrinfo* to = resolve(o, SOCK_STREAM);
  io_uring ring;
  if (io_uring_queue_init(8, &ring, 0) != 0) fail("io_uring_queue_init");
  if (io_uring_register_files_sparse(&ring, 1) != 0) fail("io_uring_register_files_sparse");
  const auto step = [&](auto&& prepare) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    prepare(sqe);
    io_uring_submit(&ring);
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring, &cqe) != 0) fail("io_uring_wait_cqe");
    const int result = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    return result;
  };
  int result = step([&](io_uring_sqe* sqe) {
    io_uring_prep_socket_direct(sqe, to->ai_family, SOCK_STREAM, 0, 0, 0);
  });
  if (result < 0) fail(strerrorname_np(-result));
  result = step([&](io_uring_sqe* sqe) {
    io_uring_prep_connect(sqe, 0, to->ai_addr, to->ai_addrlen);
    sqe->flags |= IOSQE_FIXED_FILE;
  });
  if (result < 0) fail(strerrorname_np(-result));
  const std::string request = std::to_string(o.bytes) + " " + o.pace + "\n";
  result = step([&](io_uring_sqe* sqe) {
    io_uring_prep_send(sqe, 0, request.data(), request.size(), 0);
    sqe->flags |= IOSQE_FIXED_FILE;
  });
  if (result < 0) fail(strerrorname_np(-result));
  unsigned long long got = 0;
  static char buffer[1 << 16];
  for (;;) {
    result = step([&](io_uring_sqe* sqe) {
      io_uring_prep_recv(sqe, 0, buffer, sizeof(buffer), 0);
      sqe->flags |= IOSQE_FIXED_FILE;
    });
    if (result < 0) fail(strerrorname_np(-result), got);
    if (result == 0) break;
    got += static_cast<unsigned long long>(result);
  }
  if (got != o.bytes) fail("short", got);
  std::printf("ok %llu 0\n", got);
  return 0;
}

// Socket A sends two datagrams back to back and is closed; socket B takes A's port, to the
// same server, and exchanges datagrams.
int sacrifice(Options o) {
  long long micros = 0;
  o.from = 0;
  const int a = connectTo(o, micros);
  if (a < 0) fail(strerrorname_np(errno));
  sockaddr_storage local{};
  socklen_t length = sizeof(local);
  ::getsockname(a, reinterpret_cast<sockaddr*>(&local), &length);
  const int port =
      ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  char datagram[512] = {};
  ::send(a, datagram, sizeof(datagram), 0);
  ::send(a, datagram, sizeof(datagram), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(a);
  o.from = port;
  const int b = connectTo(o, micros);
  if (b < 0) fail(strerrorname_np(errno));
  return udpExchange(o, b);
}

int run(const Options& o);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--exe") {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0) return 1;
    std::printf("%.*s\n", static_cast<int>(n), path);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--drain") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return drain(std::atoi(argv[2]));
  }
  if (argc == 3 && std::string(argv[1]) == "--take") {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return drain(receiveDescriptor(std::atoi(argv[2])));
  }
  if (argc == 4 && std::string(argv[1]) == "--hold") {
    const int fd = std::atoi(argv[2]);
    std::printf("holding\n");
    std::fflush(stdout);
    waitIdle(fd, std::atoi(argv[3]));
    std::printf("ok held\n");
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: fetch HOST PORT BYTES [PACE] [--repeat K] [--from PORT] [--udp] "
                 "[--ipv6-header hbh|dst|rthdr] [--handoff] [--hide MS] | fetch --exe\n");
    return 2;
  }
  Options o;
  o.host = argv[1];
  o.port = argv[2];
  o.bytes = std::strtoull(argv[3], nullptr, 10);
  int at = 4;
  if (at < argc && argv[at][0] != '-') o.pace = argv[at++];
  for (; at < argc; ++at) {
    const std::string flag = argv[at];
    const char* value = at + 1 < argc ? argv[at + 1] : "";
    if (flag == "--repeat") {
      o.repeat = std::atoi(value), ++at;
    } else if (flag == "--from") {
      o.from = std::atoi(value), ++at;
    } else if (flag == "--udp") {
      o.udp = true;
    } else if (flag == "--flood") {
      o.flood = true;
    } else if (flag == "--ipv6-header") {
      o.ipv6Header = value, ++at;
    } else if (flag == "--handoff") {
      o.handoff = true;
    } else if (flag == "--hide") {
      o.hideMs = std::atoi(value), ++at;
    } else if (flag == "--idle") {
      o.idleMs = std::atoi(value), ++at;
    } else if (flag == "--exec") {
      o.exec = value, ++at;
    } else if (flag == "--udplite") {
      o.udplite = o.udp = true;
    } else if (flag == "--ping") {
      o.ping = true;
    } else if (flag == "--thread") {
      o.thread = true;
    } else if (flag == "--uring") {
      o.uring = true;
    } else if (flag == "--sacrifice") {
      o.sacrifice = true;
    } else if (flag == "--give") {
      o.give = value, ++at;
    } else if (flag == "--fork-exec") {
      o.forkExec = value, ++at;
    } else if (flag == "--churn") {
      o.churnSeconds = std::atoi(value), ++at;
    } else {
      std::fprintf(stderr, "fetch: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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

namespace {

int run(const Options& o) {
  if (o.churnSeconds > 0) return churn(o);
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
    return 0;
  }
  long long micros = 0;
  const int fd = connectTo(o, micros);
  if (fd < 0) fail(strerrorname_np(errno));
  if (o.udp) {
    const int status = udpExchange(o, fd);
    ::close(fd);
    return status;
  }
  if (o.exec) {
    // The same process, the same socket, another program.
    ::fcntl(fd, F_SETFD, 0);
    const std::string fdText = std::to_string(fd);
    const std::string msText = std::to_string(o.idleMs > 0 ? o.idleMs : 20000);
    std::printf("connected\n");
    std::fflush(stdout);
    ::execl(o.exec, o.exec, "--hold", fdText.c_str(), msText.c_str(), nullptr);
    fail(strerrorname_np(errno));
  }
  if (o.idleMs > 0) {
    // The server sends nothing before the request: only a failure ends the wait early.
    std::printf("connected\n");
    std::fflush(stdout);
    waitIdle(fd, o.idleMs);
  }
  const std::string request = std::to_string(o.bytes) + " " + o.pace + "\n";
  if (::write(fd, request.data(), request.size()) < 0) fail(strerrorname_np(errno));
  if (o.give) {
    // A new process takes the connection over a Unix socket; this one lets go of it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) fail(strerrorname_np(errno));
    const pid_t child = ::fork();
    if (child < 0) fail(strerrorname_np(errno));
    if (child == 0) {
      ::close(fd);
      const std::string end = std::to_string(pair[1]);
      ::execl(o.give, o.give, "--take", end.c_str(), nullptr);
      fail(strerrorname_np(errno));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child is ready
    sendDescriptor(pair[0], fd);
    std::printf("handed over\n");
    std::_Exit(0);
  }
  if (o.forkExec) {
    // The child inherits the connection and becomes another program; the parent is gone.
    const pid_t child = ::fork();
    if (child < 0) fail(strerrorname_np(errno));
    if (child > 0) {
      std::printf("forked\n");
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // after the parent
    ::fcntl(fd, F_SETFD, 0);
    const std::string fdText = std::to_string(fd);
    ::execl(o.forkExec, o.forkExec, "--drain", fdText.c_str(), nullptr);
    fail(strerrorname_np(errno));
  }
  if (o.handoff) {
    // The connection goes on in a child; its opener is gone.
    const pid_t child = ::fork();
    if (child < 0) fail(strerrorname_np(errno));
    if (child > 0) {
      std::printf("handed off\n");
      std::_Exit(0);
    }
  }
  unsigned long long got = 0;
  static char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) fail(strerrorname_np(errno), got);
    if (n == 0) break;
    got += static_cast<unsigned long long>(n);
  }
  if (got != o.bytes) fail("short", got);
  std::printf("ok %llu %lld\n", got, micros);
  if (o.from) closeNow(fd);
  return 0;
}

}  // namespace
