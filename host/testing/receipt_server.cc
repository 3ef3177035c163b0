// The command soak's server: TCP and UDP on one port, IPv4 and IPv6, echoing what it gets and
// writing one line per receipt, "KERNEL_NS TAG tcp|udp BYTES WHAT": the kernel's receive time
// (SO_TIMESTAMPNS, wall clock), the sender's tag and what it says it sends (the first and
// second words of a datagram or of a connection's first line).
//   receipt_server PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>

namespace {

volatile std::sig_atomic_t stopping = 0;

int bound(int family, int type, int port) {
  const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(*in);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(*in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(fd, 512) != 0) return -1;
  return fd;
}

// One message with its kernel time; 0 bytes at the end, -1 with errno.
ssize_t receive(int fd, char* buffer, std::size_t size, long long& ns, sockaddr_storage* from,
                socklen_t* fromLength) {
  iovec io{buffer, size};
  alignas(cmsghdr) char control[256];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  if (from) {
    message.msg_name = from;
    message.msg_namelen = *fromLength;
  }
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0) return n;
  if (from) *fromLength = message.msg_namelen;
  ns = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof(at));
      ns = at.tv_sec * 1'000'000'000LL + at.tv_nsec;
    }
  }
  if (ns == 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  }
  return n;
}

// The word at index (0: the first) of the text, or "-".
std::string word(const char* data, std::size_t size, int index) {
  std::size_t at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < size && data[end] != ' ' && data[end] != '\n') ++end;
    if (index == 0) return end > at ? std::string(data + at, end - at) : "-";
    if (end >= size || data[end] == '\n') return "-";
    at = end + 1;
    --index;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: receipt_server PORT\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, [](int) { stopping = 1; });
  std::signal(SIGINT, [](int) { stopping = 1; });
  const int port = std::atoi(argv[1]);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, int> kind;          // fd -> 0 listener, 1 datagram, 2 connection
  std::unordered_map<int, std::string> tags;  // "TAG WHAT" of each connection
  const auto add = [&](int fd, int what) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    kind[fd] = what;
  };
  for (const int family : {AF_INET, AF_INET6}) {
    const int listener = bound(family, SOCK_STREAM, port);
    const int datagrams = bound(family, SOCK_DGRAM, port);
    if (listener < 0 || datagrams < 0) {
      std::fprintf(stderr, "receipt_server: cannot bind port %d: %s\n", port, std::strerror(errno));
      return 1;
    }
    add(listener, 0);
    add(datagrams, 1);
  }
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  std::printf("listening\n");
  std::fflush(stdout);
  char buffer[65536];
  epoll_event events[64];
  while (!stopping) {
    const int n = ::epoll_wait(epoll, events, 64, 200);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      const int what = kind[fd];
      if (what == 0) {
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          const int one = 1;
          ::setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
          add(c, 2);
        }
        continue;
      }
      for (;;) {
        long long ns = 0;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t got = receive(fd, buffer, sizeof(buffer), ns, what == 1 ? &from : nullptr,
                                    what == 1 ? &fromLength : nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (what == 1) {
          if (got <= 0) break;
          const auto size = static_cast<std::size_t>(got);
          std::printf("%lld %s udp %zd %s\n", ns, word(buffer, size, 0).c_str(), got,
                      word(buffer, size, 1).c_str());
          ::sendto(fd, buffer, static_cast<std::size_t>(got), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), fromLength);
          continue;
        }
        if (got <= 0) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          kind.erase(fd);
          tags.erase(fd);
          break;
        }
        auto& tag = tags[fd];
        const auto size = static_cast<std::size_t>(got);
        if (tag.empty()) tag = word(buffer, size, 0) + " " + word(buffer, size, 1);
        const auto space = tag.find(' ');
        std::printf("%lld %s tcp %zd %s\n", ns, tag.substr(0, space).c_str(), got,
                    tag.substr(space + 1).c_str());
        ::send(fd, buffer, static_cast<std::size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    }
  }
  std::fflush(stdout);
  return 0;
}
