// A test client: connects to HOST PORT, asks for BYTES (optionally paced), reads to the end.
// Prints "ok BYTES CONNECT_US" or "error NAME after BYTES bytes"; exits 0 or 1.
// With --repeat K it connects K times and prints each connect time in microseconds; with --exe
// it prints its own executable's path.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connectTo(const char* host, const char* port, long long& micros) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, port, &hints, &found) != 0) return -1;
  const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  const auto start = std::chrono::steady_clock::now();
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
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

}  // namespace

int main(int argc, char** argv) {
  // The path this process sees itself at, as the filter will look it up.
  if (argc == 2 && std::string(argv[1]) == "--exe") {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n < 0) return 1;
    std::printf("%.*s\n", static_cast<int>(n), path);
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: fetch HOST PORT BYTES [PACE] | fetch HOST PORT 0 --repeat K | "
                 "fetch --exe\n");
    return 2;
  }
  if (argc > 5 && std::string(argv[4]) == "--repeat") {
    for (int i = 0, n = std::atoi(argv[5]); i < n; ++i) {
      long long micros = 0;
      const int fd = connectTo(argv[1], argv[2], micros);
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
  const int fd = connectTo(argv[1], argv[2], micros);
  if (fd < 0) {
    std::printf("error %s after 0 bytes\n", strerrorname_np(errno));
    return 1;
  }
  const std::string request = std::string(argv[3]) + " " + (argc > 4 ? argv[4] : "0") + "\n";
  if (::write(fd, request.data(), request.size()) < 0) {
    std::printf("error %s after 0 bytes\n", strerrorname_np(errno));
    return 1;
  }
  const unsigned long long want = std::strtoull(argv[3], nullptr, 10);
  unsigned long long got = 0;
  static char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      std::printf("error %s after %llu bytes\n", strerrorname_np(errno), got);
      return 1;
    }
    if (n == 0) break;
    got += static_cast<unsigned long long>(n);
  }
  if (got != want) {
    std::printf("error short after %llu bytes\n", got);
    return 1;
  }
  std::printf("ok %llu %lld\n", got, micros);
  return 0;
}
