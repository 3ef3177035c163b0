/*
 * Runs short TCP and UDP exchanges one after another until a deadline. churn splits the host list,
 * derives host and protocol from the attempt's number, and gives exchangeOnce a changed copy of
 * the options; that connects, checks the byte counts and closes the socket. A refused or broken
 * exchange becomes an error line, and the run goes on.
 */
#include "fetch_churn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace fetch {

namespace {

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
        // End of stream counts as success only when exactly o.bytes came; a read error fails too.
        ok = n == 0 && got == o.bytes;
        break;
      }
      got += static_cast<unsigned long long>(n);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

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
    // Each host gets both protocols before the next has its turn: with two hosts, n = 0, 1, 2, 3
    // gives host 0 tcp, host 0 udp, host 1 tcp, host 1 udp. The pointer stays valid because hosts
    // outlives one.
    one.host = hosts[n / 2 % hosts.size()].c_str();
    one.udp = n % 2 == 1;
    const long long start = nowMs();
    const bool ok = exchangeOnce(one);
    std::printf("%lld %lld %s %s\n", start, nowMs(), one.udp ? "udp" : "tcp", ok ? "ok" : "error");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return 0;
}

}  // namespace fetch
