#include "fetch_churn.h"

#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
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

// One short exchange: "ok" when it went through whole, else the name of what stopped it (an
// errno name, "timeout" for an echo that never came, "short" for a reply cut off).
std::string exchangeOnce(Options o) {
  long long micros = 0;
  const int fd = connectTo(o, micros);
  if (fd < 0) return strerrorname_np(errno);
  std::string outcome = "ok";
  const auto failed = [&](const char* why) {
    outcome = why != nullptr ? why : "error";
    return false;
  };
  char buffer[4096];
  if (o.udp) {
    for (int i = 0; i < 2 && outcome == "ok"; ++i) {
      // A second for the echo: a busy machine must not look like a refusal.
      pollfd wait{fd, POLLIN, 0};
      if (::send(fd, buffer, 256, 0) != 256) {
        failed(strerrorname_np(errno));
      } else if (const int ready = ::poll(&wait, 1, 1000); ready != 1) {
        failed(ready == 0 ? "timeout" : strerrorname_np(errno));
      } else if (const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0); n != 256) {
        failed(n < 0 ? strerrorname_np(errno) : "short");
      }
    }
  } else {
    const std::string request = std::to_string(o.bytes) + " 0\n";
    unsigned long long got = 0;
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      failed(strerrorname_np(errno));
    }
    while (outcome == "ok") {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0) failed(strerrorname_np(errno));
      if (n == 0 && got != o.bytes) failed("short");
      if (n <= 0) break;
      got += static_cast<unsigned long long>(n);
    }
  }
  ::close(fd);
  return outcome;
}

}  // namespace

int churn(const Options& o) {
  std::vector<std::string> hosts;
  for (std::string list = o.host; !list.empty();) {
    const auto comma = list.find(',');
    hosts.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::seconds(o.churnSeconds);
  for (unsigned long long n = 0; std::chrono::steady_clock::now() < end; ++n) {
    if (o.floodRate > 0 && n > 0) {
      // Paced: the next exchange waits for its moment.
      std::this_thread::sleep_until(begin + std::chrono::microseconds(n * 1'000'000 / o.floodRate));
    }
    Options one = o;
    one.host = hosts[n / 2 % hosts.size()].c_str();
    one.udp = n % 2 == 1;
    const long long start = nowMs();
    const std::string outcome = exchangeOnce(one);
    std::printf("%lld %lld %s %s %s\n", start, nowMs(), one.udp ? "udp" : "tcp",
                outcome == "ok" ? "ok" : "error", outcome == "ok" ? "-" : outcome.c_str());
    if (o.floodRate <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return 0;
}

namespace {

// One datagram from a new socket per attempt, sent with its address (no connect); the echoes
// that come back are what got through. The newest 256 sockets stay open for their echoes,
// unless each is closed at once (its datagram may still wait in a queue then).
int datagramFlood(const Options& o) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(o.host, o.port, &hints, &found) != 0) fail("EINVAL");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.floodSeconds);
  long long attempts = 0;
  long long sent = 0;
  long long through = 0;
  std::map<std::string, long long> errors;
  std::deque<int> open;
  const auto drain = [&](int fd) {
    char echo[64];
    while (::recv(fd, echo, sizeof(echo), MSG_DONTWAIT) > 0) ++through;
  };
  for (auto now = start; now < end; now = Clock::now()) {
    if (o.floodRate > 0) {
      const auto due = start + std::chrono::microseconds(attempts * 1'000'000 / o.floodRate);
      if (due > now) std::this_thread::sleep_until(due);
    }
    ++attempts;
    const int fd = ::socket(found->ai_family, SOCK_DGRAM, 0);
    if (fd < 0) {
      ++errors[strerrorname_np(errno)];
      continue;
    }
    if (::sendto(fd, "x", 1, 0, found->ai_addr, found->ai_addrlen) < 0) {
      ++errors[strerrorname_np(errno)];
      ::close(fd);
      continue;
    }
    ++sent;
    if (o.closeAtOnce) {
      ::close(fd);
      continue;
    }
    open.push_back(fd);
    if (open.size() > 256) {
      drain(open.front());
      ::close(open.front());
      open.pop_front();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const int fd : open) {
    drain(fd);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  std::printf("attempts %lld ok %lld sent %lld", attempts, through, sent);
  for (const auto& [name, count] : errors) std::printf(" %s=%lld", name.c_str(), count);
  std::printf("\n");
  return 0;
}

}  // namespace

int connectFlood(const Options& o) {
  if (o.udp) return datagramFlood(o);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.floodSeconds);
  long long attempts = 0;
  long long ok = 0;
  std::map<std::string, long long> errors;
  // For --edges: the attempt before, its start and outcome.
  std::string last;
  std::chrono::system_clock::time_point lastAt;
  const auto edge = [&](const char* outcome, std::chrono::system_clock::time_point at) {
    if (!o.edges) return;
    const auto micros = [](std::chrono::system_clock::time_point t) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    if (last != outcome) {
      if (!last.empty()) std::printf("until %lld %s\n", micros(lastAt), last.c_str());
      std::printf("edge %lld %s\n", micros(at), outcome);
      last = outcome;
    }
    lastAt = at;
  };
  for (auto now = start; now < end; now = Clock::now()) {
    if (o.floodRate > 0) {
      // Paced: the next attempt waits for its moment.
      const auto due = start + std::chrono::microseconds(attempts * 1'000'000 / o.floodRate);
      if (due > now) std::this_thread::sleep_until(due);
    }
    ++attempts;
    long long micros = 0;
    const auto began = std::chrono::system_clock::now();
    const int fd = connectTo(o, micros);
    if (fd < 0) {
      const char* name = strerrorname_np(errno);
      ++errors[name];
      edge(name, began);
      continue;
    }
    ++ok;
    edge("ok", began);
    closeNow(fd);
  }
  std::printf("attempts %lld ok %lld", attempts, ok);
  for (const auto& [name, count] : errors) std::printf(" %s=%lld", name.c_str(), count);
  std::printf("\n");
  return 0;
}

}  // namespace fetch
