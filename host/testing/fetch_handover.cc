#include "fetch_handover.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace fetch {

namespace {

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
  // message points at io and control, and io at byte, so a copy would refer to the original's
  // members.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// What the socket has received and nobody has read yet: what its next holder reads first,
// whatever is decided for it.
int queuedBytes(int fd) {
  int queued = -1;
  if (::ioctl(fd, FIONREAD, &queued) != 0) queued = -1;
  return queued;
}

}  // namespace

void sendDescriptor(int via, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN counts header and data without the trailing padding that CMSG_SPACE reserves.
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

int hideFor(int fd, int ms) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) fail(strerrorname_np(errno));
  // The queued message holds its own reference to the socket, so the connection outlives the close
  // below. It waits in pair[1] until it is received, under a number that may differ from the old
  // one.
  sendDescriptor(pair[0], fd);
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  fd = receiveDescriptor(pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  return fd;
}

void execIfAsked(const Options& o, int fd) {
  if (!o.exec) return;
  // The same process, the same socket, another program.
  ::fcntl(fd, F_SETFD, 0);
  const std::string fdText = std::to_string(fd);
  const std::string msText = std::to_string(o.idleMs > 0 ? o.idleMs : 20000);
  std::printf("connected\n");
  // A successful exec drops whatever is still in the stream's buffer.
  std::fflush(stdout);
  ::execl(o.exec, o.exec, "--hold", fdText.c_str(), msText.c_str(), nullptr);
  fail(strerrorname_np(errno));
}

void handOverIfAsked(const Options& o, int fd) {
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
    const int queued = queuedBytes(fd);
    sendDescriptor(pair[0], fd);
    std::printf("handed over with %d bytes queued\n", queued);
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
    std::printf("inherited with %d bytes queued\n", queuedBytes(fd));
    std::fflush(stdout);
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
}

void zombieMaker(const Options& o) {
  addrinfo* to = resolve(o, SOCK_STREAM);
  const int family = to->ai_family;
  ::freeaddrinfo(to);
  const pid_t maker = ::fork();
  if (maker < 0) fail(strerrorname_np(errno));
  if (maker == 0) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) fail(strerrorname_np(errno));
    const pid_t child = ::fork();
    if (child < 0) fail(strerrorname_np(errno));
    if (child == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the maker is a zombie
      const std::string fdText = std::to_string(fd);
      const std::string bytes = std::to_string(o.bytes);
      ::execl(o.zombieMaker, o.zombieMaker, "--connect", fdText.c_str(), o.host, o.port,
              bytes.c_str(), nullptr);
      fail(strerrorname_np(errno));
    }
    std::_Exit(0);
  }
  std::printf("maker %d\n", static_cast<int>(maker));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // unreaped meanwhile
  std::_Exit(0);
}

int connectMode(char** argv) {
  Options o;
  o.host = argv[1];
  o.port = argv[2];
  o.bytes = std::strtoull(argv[3], nullptr, 10);
  const int fd = std::atoi(argv[0]);
  addrinfo* to = resolve(o, SOCK_STREAM);
  const int rc = ::connect(fd, to->ai_addr, to->ai_addrlen);
  ::freeaddrinfo(to);
  if (rc != 0) fail(strerrorname_np(errno));
  const std::string request = std::to_string(o.bytes) + " 0\n";
  if (::write(fd, request.data(), request.size()) < 0) fail(strerrorname_np(errno));
  const unsigned long long got = readToEnd(fd);
  if (got != o.bytes) fail("short", got);
  std::printf("ok %llu 0\n", got);
  return 0;
}

int holdMode(char** argv) {
  const int fd = std::atoi(argv[0]);
  std::printf("holding\n");
  std::fflush(stdout);
  // argv starts at the descriptor, past the mode's name. A connection that ends or fails in this
  // time makes waitIdle exit the program, so "ok held" is not printed then.
  waitIdle(fd, std::atoi(argv[1]));
  std::printf("ok held\n");
  return 0;
}

int drainMode(char** argv) { return drain(std::atoi(argv[0])); }

int takeMode(char** argv) { return drain(receiveDescriptor(std::atoi(argv[0]))); }

}  // namespace fetch
