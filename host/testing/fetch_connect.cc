#include "fetch_connect.h"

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

#include "fetch_datagrams.h"
#include "fetch_handover.h"

namespace fetch {

namespace {

// The bytes of one IPv6 extension header with nothing in it but padding, or of a segment
// routing header whose only segment is the destination itself.
std::vector<unsigned char> extensionHeader(const std::string& kind, const sockaddr_in6& to) {
  // A header is 8 fixed bytes and 16 per segment: "rthdr" gives 24 bytes, length field 2 and last
  // entry 0; "rthdr8" gives 136 bytes, 16 and 7. The length field and the vector's size must
  // change together.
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

// The header belongs to the socket, not to one packet, so connectTo calls this before connect: the
// first packet then carries it too. An empty kind leaves the socket as it is.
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

}  // namespace

long long wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void fail(const char* what, unsigned long long got) {
  std::printf("error %s after %llu bytes at %lld\n", what, got, wallMicros());
  // _Exit runs no exit handlers and flushes no streams, so the line must be flushed by hand first.
  std::fflush(stdout);
  std::_Exit(1);
}

void waitIdle(int fd, int ms) {
  pollfd wait{fd, POLLIN | POLLRDHUP, 0};
  // The peer is expected to be silent, so whatever event poll reports ends the wait, and the
  // program. SO_ERROR then names a reset or the like; zero is printed as "closed".
  if (::poll(&wait, 1, ms) <= 0) return;
  int error = 0;
  socklen_t length = sizeof(error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  fail(error ? strerrorname_np(error) : "closed");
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
  if (fd < 0) {
    const int error = errno;
    ::freeaddrinfo(found);
    errno = error;
    return -1;
  }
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
  } else if (!o.unconnected) {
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

void closeNow(int fd) {
  // Linger on with zero seconds makes close drop unsent data and send a reset, which skips
  // TIME_WAIT.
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
  addrinfo* to = o.unconnected ? resolve(o, SOCK_DGRAM) : nullptr;
  for (unsigned long long i = 0; i < count; ++i) {
    const ssize_t sent =
        to ? ::sendto(fd, datagram, sizeof(datagram), 0, to->ai_addr, to->ai_addrlen)
           : ::send(fd, datagram, sizeof(datagram), 0);
    if (sent < 0) fail(strerrorname_np(errno), i * 512);
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 300) != 1) fail("timeout", i * 512);
    if (::recv(fd, echo, sizeof(echo), 0) < 0) fail(strerrorname_np(errno), i * 512);
    if (i == 1 && to && o.forkExec) forkExecDatagrams(o, fd, count - 2);
    if (i == 0 && o.idleMs > 0) {
      // The filter has seen the flow: now it stays open with nothing sent.
      std::printf("connected\n");
      std::fflush(stdout);
      waitIdle(fd, o.idleMs);
    }
  }
  if (to) ::freeaddrinfo(to);
  std::printf("ok %llu 0\n", count * 512);
  return 0;
}

unsigned long long readToEnd(int fd) {
  unsigned long long got = 0;
  static char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) fail(strerrorname_np(errno), got);
    if (n == 0) return got;
    got += static_cast<unsigned long long>(n);
  }
}

int drain(int fd) {
  std::printf("reading at %lld\n", wallMicros());
  std::fflush(stdout);
  std::printf("ok %llu 0\n", readToEnd(fd));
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

int pingExchange(const Options& o) {
  addrinfo* to = resolve(o, SOCK_DGRAM);
  const bool v6 = to->ai_family == AF_INET6;
  const int fd = ::socket(to->ai_family, SOCK_DGRAM, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) fail(strerrorname_np(errno));
  const unsigned long long count = std::max(1ull, o.bytes / 512);
  unsigned char echo[512 + 8] = {};
  for (unsigned long long i = 0; i < count; ++i) {
    // Type 128 (ICMPv6) or 8 (ICMP) is the echo request. The kernel fills in the checksum; bytes 6
    // and 7 hold the sequence number in network order, so i = 300 gives 1 and 44, and it wraps
    // after 65536 requests.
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

int uringFetch(const Options& o) {
  addrinfo* to = resolve(o, SOCK_STREAM);
  io_uring ring;
  if (io_uring_queue_init(8, &ring, 0) != 0) fail("io_uring_queue_init");
  // One empty slot, index 0, will hold the socket; the process gets no descriptor for it.
  if (io_uring_register_files_sparse(&ring, 1) != 0) fail("io_uring_register_files_sparse");
  // Runs one operation from start to end. Waiting for the completion here keeps the buffers and
  // addresses that prepare refers to alive for as long as the kernel needs them. The result is a
  // count or a negated errno.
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
    // With this flag the 0 above means slot 0 of the ring's table, not descriptor 0.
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
  // An orderly end is no error by itself, so a transfer cut short shows only in the total.
  if (got != o.bytes) fail("short", got);
  std::printf("ok %llu 0\n", got);
  return 0;
}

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
  // The first socket must be closed by now, or the bind to its port would fail. connectTo applies
  // htons, hence the host order from ntohs above.
  o.from = port;
  const int b = connectTo(o, micros);
  if (b < 0) fail(strerrorname_np(errno));
  return udpExchange(o, b);
}

int run(const Options& o);

}  // namespace fetch
