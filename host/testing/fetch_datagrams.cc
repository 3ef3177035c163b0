#include "fetch_datagrams.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fetch {

void forkExecDatagrams(const Options& o, int fd, unsigned long long left) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) fail(strerrorname_np(errno));
  if (child == 0) {
    ::fcntl(fd, F_SETFD, 0);
    const std::string fdText = std::to_string(fd);
    const std::string count = std::to_string(left);
    ::execl(o.forkExec, o.forkExec, "--send", fdText.c_str(), o.host, o.port, count.c_str(),
            nullptr);
    fail(strerrorname_np(errno));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int sendMode(char** argv) {
  const int fd = std::atoi(argv[0]);
  Options o;
  o.host = argv[1];
  o.port = argv[2];
  const unsigned long long count = std::strtoull(argv[3], nullptr, 10);
  addrinfo* to = resolve(o, SOCK_DGRAM);
  char datagram[512] = {};
  for (unsigned long long i = 0; i < count; ++i) {
    if (::sendto(fd, datagram, sizeof(datagram), 0, to->ai_addr, to->ai_addrlen) < 0) {
      fail(strerrorname_np(errno), i * 512);
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 300) != 1) fail("timeout", i * 512);
    if (::recv(fd, datagram, sizeof(datagram), 0) < 0) fail(strerrorname_np(errno), i * 512);
  }
  ::freeaddrinfo(to);
  std::printf("ok %llu 0\n", count * 512);
  return 0;
}

}  // namespace fetch
