// A test server: for each connection, reads "BYTES [PACE_KIB_PER_MS]\n" and sends that many
// bytes, paced if asked, then closes. Listens on [::]:PORT for IPv4 and IPv6.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

void serve(int client) {
  char request[64] = {};
  std::size_t got = 0;
  while (got < sizeof(request) - 1 && !std::memchr(request, '\n', got)) {
    const ssize_t n = ::read(client, request + got, sizeof(request) - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  unsigned long long total = 0;
  unsigned long long pace = 0;  // KiB per millisecond; 0 = as fast as possible
  std::sscanf(request, "%llu %llu", &total, &pace);
  std::vector<char> chunk(64 * 1024, 'x');
  unsigned long long sent = 0;
  while (sent < total) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<unsigned long long>(chunk.size(), total - sent));
    const ssize_t n = ::write(client, chunk.data(), want);
    if (n <= 0) break;
    sent += static_cast<unsigned long long>(n);
    if (pace) std::this_thread::sleep_for(std::chrono::microseconds(n / 1024 * 1000 / pace));
  }
  ::close(client);
}

// Echoes every datagram to its sender, on the same port as the TCP service (UDP or UDP-Lite).
// With longReplies, every IPv6 echo carries a 160-byte destination options header, as a peer
// that helps a client hide its ports behind a long chain would.
void echoDatagrams(int port, const sockaddr_in6& address, int protocol, bool longReplies) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, protocol);
  const int no = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  if (longReplies) {
    unsigned char options[160] = {};
    options[1] = 160 / 8 - 1;
    // One experimental option (RFC 4727) that a receiver skips; Linux refuses padding longer
    // than 7 bytes.
    options[2] = 0x1e;
    options[3] = 160 - 4;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, options, sizeof(options));
  }
  sockaddr_in6 bound = address;
  bound.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0) return;
  char datagram[65536];
  for (;;) {
    sockaddr_in6 from{};
    socklen_t length = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    ::sendto(fd, datagram, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
             length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A client that closes early is an error on that one connection, not the server's end.
  std::signal(SIGPIPE, SIG_IGN);
  const int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  const char* bind_address = argc > 2 ? argv[2] : "::";
  const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  const int yes = 1;
  const int no = 0;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET6, bind_address, &address.sin6_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", bind_address);
    return 2;
  }
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 128) != 0) {
    std::perror("bulk_server");
    return 1;
  }
  // "bulk_server PORT ADDRESS --long-replies": the echoes come back behind a long chain.
  const bool longReplies = argc > 3 && std::string(argv[3]) == "--long-replies";
  std::thread(echoDatagrams, port, address, 0, longReplies).detach();
  std::thread(echoDatagrams, port, address, IPPROTO_UDPLITE, longReplies).detach();
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread(serve, client).detach();
  }
}
