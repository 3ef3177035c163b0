// The test client's pieces shared by its modes: its options, how it fails, and the
// connections it makes (TCP, UDP, UDP-Lite, ping, io_uring), each reporting as fetch does.
#pragma once

#include <netdb.h>

#include <string>

namespace fetch {

struct Options {
  const char* host = nullptr;
  const char* port = nullptr;
  unsigned long long bytes = 0;
  const char* pace = "0";
  int repeat = 0;
  int from = 0;
  bool udp = false;
  bool unconnected = false;  // --unconnected
  bool flood = false;
  std::string ipv6Header;
  bool handoff = false;
  int hideMs = 0;
  int churnSeconds = 0;
  const char* thenExec = nullptr;  // with --churn: become this program once the churn ends
  int floodSeconds = 0;            // --flood-connects
  int floodRate = 0;               // --rate
  bool edges = false;              // --edges
  bool closeAtOnce = false;        // --close-at-once
  int idleMs = 0;
  const char* exec = nullptr;
  bool udplite = false;
  bool ping = false;
  bool thread = false;
  bool inChild = false;  // --in-child
  bool uring = false;
  bool sacrifice = false;
  const char* give = nullptr;
  const char* forkExec = nullptr;
  const char* zombieMaker = nullptr;
};

long long wallMicros();
// Prints "error WHAT after GOT bytes at MICROS" and exits 1.
[[noreturn]] void fail(const char* what, unsigned long long got = 0);
// Waits up to ms on a connection that the peer leaves silent; only a failure ends it early,
// and is reported.
void waitIdle(int fd, int ms);
// A connected socket (TCP, or UDP with o.udp), with micros the connect took; -1 with errno.
int connectTo(const Options& o, long long& micros);
// Closes with a reset, so that the local port is free again at once.
void closeNow(int fd);
addrinfo* resolve(const Options& o, int type);
int udpExchange(const Options& o, int fd);
// The bytes read to the connection's end; a failure is reported, and ends the program.
unsigned long long readToEnd(int fd);
// Reads a connection to its end; reports how it ended.
int drain(int fd);
// ICMP echo from a ping socket: the kernel chooses the identifier and checks the replies.
int pingExchange(const Options& o);
// TCP through io_uring with a direct descriptor: the socket is only in the ring's table.
int uringFetch(const Options& o);
// Socket A sends two datagrams back to back and is closed; socket B takes A's port, to the
// same server, and exchanges datagrams.
int sacrifice(Options o);

}  // namespace fetch
