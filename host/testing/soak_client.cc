// The command soak's client: tagged traffic to receipt_server, so that the server can tell
// whose data reached it.
//   soak_client TAG HOSTS PORT SECONDS churn   one short exchange after another, TCP, connected
//                                              UDP and unconnected UDP in turn, over each of the
//                                              comma-separated HOSTS; a line per attempt:
//                                              "START_MS END_MS tcp|cudp|udp ok|error WHY"
//   soak_client TAG HOSTS PORT SECONDS long    per host, a TCP connection and a connected UDP
//                                              socket that send a line every 20 ms, opened again
//                                              20 ms after each failure; at the end one line:
//                                              "long sent N failures M"
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

addrinfo* resolve(const std::string& host, const char* port, int type) {
  addrinfo hints{};
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port, &hints, &found) != 0) return nullptr;
  return found;
}

// Waits for fd to be readable (or writable) up to ms; the error that ended it, or "timeout".
const char* await(int fd, short events, int ms) {
  pollfd wait{fd, events, 0};
  const int ready = ::poll(&wait, 1, ms);
  if (ready == 0) return "timeout";
  if (ready < 0) return strerrorname_np(errno);
  int error = 0;
  socklen_t length = sizeof(error);
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error != 0 ? strerrorname_np(error) : nullptr;
}

// A socket connected to the host (TCP within a second), or -1 with why.
int connected(const std::string& host, const char* port, int type, const char*& why) {
  addrinfo* address = resolve(host, port, type);
  if (!address) {
    why = "EINVAL";
    return -1;
  }
  const int fd = ::socket(address->ai_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int result = fd < 0 ? -1 : ::connect(fd, address->ai_addr, address->ai_addrlen);
  if (result != 0 && fd >= 0 && errno == EINPROGRESS) {
    why = await(fd, POLLOUT, 1000);
    result = why ? -1 : 0;
  } else if (result != 0) {
    why = strerrorname_np(errno);
  }
  ::freeaddrinfo(address);
  if (result != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the line and waits a second for its echo: nothing when it came, else why not.
const char* exchange(int fd, const std::string& line, const sockaddr* to = nullptr,
                     socklen_t toLength = 0) {
  const ssize_t sent = to ? ::sendto(fd, line.data(), line.size(), MSG_NOSIGNAL, to, toLength)
                          : ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(line.size())) return sent < 0 ? strerrorname_np(errno) : "short";
  std::size_t got = 0;
  char buffer[1024];
  while (got < line.size()) {
    if (const char* why = await(fd, POLLIN, 1000)) return why;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return n < 0 ? strerrorname_np(errno) : "closed";
    got += static_cast<std::size_t>(n);
  }
  return nullptr;
}

int churn(const std::string& tag, const std::vector<std::string>& hosts, const char* port,
          int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (unsigned long long n = 0; Clock::now() < end; ++n) {
    const std::string& host = hosts[n / 3 % hosts.size()];
    const char* kinds[] = {"tcp", "cudp", "udp"};
    const char* kind = kinds[n % 3];
    const std::string line = tag + " " + kind + " " + std::to_string(n) + "\n";
    const long long start = nowMs();
    const char* why = nullptr;
    if (n % 3 == 2) {
      addrinfo* address = resolve(host, port, SOCK_DGRAM);
      const int fd = address ? ::socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
      why = fd < 0 ? "EINVAL" : exchange(fd, line, address->ai_addr, address->ai_addrlen);
      if (fd >= 0) ::close(fd);
      if (address) ::freeaddrinfo(address);
    } else {
      const int fd = connected(host, port, n % 3 == 0 ? SOCK_STREAM : SOCK_DGRAM, why);
      if (fd >= 0) {
        why = exchange(fd, line);
        ::close(fd);
      }
    }
    std::printf("%lld %lld %s %s %s\n", start, nowMs(), kind, why ? "error" : "ok",
                why ? why : "-");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return 0;
}

int longFlows(const std::string& tag, const std::vector<std::string>& hosts, const char* port,
              int seconds) {
  struct Flow {
    std::string host;
    int type;
    int fd = -1;
    Clock::time_point retry{};
  };
  std::vector<Flow> flows;
  for (const auto& host : hosts) {
    flows.push_back({host, SOCK_STREAM});
    flows.push_back({host, SOCK_DGRAM});
  }
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  unsigned long long sent = 0, failures = 0;
  char buffer[4096];
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    for (auto& flow : flows) {
      if (flow.fd < 0) {
        if (now < flow.retry) continue;
        const char* why = nullptr;
        flow.fd = connected(flow.host, port, flow.type, why);
        if (flow.fd < 0) {
          flow.retry = now + std::chrono::milliseconds(20);
          continue;
        }
      }
      while (::recv(flow.fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
      }
      const std::string line = tag + (flow.type == SOCK_STREAM ? " long-tcp " : " long-cudp ") +
                               std::to_string(sent) + "\n";
      int error = 0;
      socklen_t length = sizeof(error);
      ::getsockopt(flow.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || ::send(flow.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <
                            static_cast<ssize_t>(line.size())) {
        if (errno == EAGAIN && error == 0) continue;
        ++failures;
        ::close(flow.fd);
        flow.fd = -1;
        flow.retry = now + std::chrono::milliseconds(20);
        continue;
      }
      ++sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("long sent %llu failures %llu\n", sent, failures);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: soak_client TAG HOSTS PORT SECONDS churn|long\n");
    return 2;
  }
  std::vector<std::string> hosts;
  for (std::string list = argv[2]; !list.empty();) {
    const auto comma = list.find(',');
    hosts.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const int seconds = std::atoi(argv[4]);
  const std::string mode = argv[5];
  if (mode == "churn") return churn(argv[1], hosts, argv[3], seconds);
  if (mode == "long") return longFlows(argv[1], hosts, argv[3], seconds);
  std::fprintf(stderr, "soak_client: no mode %s\n", argv[5]);
  return 2;
}
