// A datagram socket that leaves the process that made it for another program.
#pragma once

#include "fetch_connect.h"

namespace fetch {

// With --udp --unconnected --fork-exec, after two echoes: a child becomes "PATH --send FD HOST
// PORT COUNT" and sends the rest on the same socket; this one waits and ends as it does.
[[noreturn]] void forkExecDatagrams(const Options& o, int fd, unsigned long long left);

int sendMode(char** argv);  // --send FD HOST PORT COUNT

}  // namespace fetch
