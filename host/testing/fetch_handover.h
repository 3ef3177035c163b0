// Ways a connection leaves the process that opened it: over a Unix socket, to a child, across an
// exec; and the helper modes that take it up on the other side.
#pragma once

#include "fetch_connect.h"

namespace fetch {

void sendDescriptor(int via, int fd);
int receiveDescriptor(int via);
// Sends fd through a Unix socket, closes it here, waits, and takes it back: meanwhile no
// process holds it.
int hideFor(int fd, int ms);

// Once connected, with --exec: the same process, the same socket, another program. Returns
// only when there is no --exec.
void execIfAsked(const Options& o, int fd);
// Once the request is sent, with --give, --fork-exec or --handoff: the connection goes on
// elsewhere and this process ends. Returns in the process that reads on.
void handOverIfAsked(const Options& o, int fd);

// With --zombie-maker: a child makes the socket and hands it, unconnected, to its own child,
// which becomes "PATH --connect FD HOST PORT BYTES"; the maker ends and this process leaves it
// unreaped (a zombie) until the connection is done. Never returns.
[[noreturn]] void zombieMaker(const Options& o);

// The helper modes, each in the program that takes a connection over.
int holdMode(char** argv);     // --hold FD MS
int drainMode(char** argv);    // --drain FD
int takeMode(char** argv);     // --take FD
int connectMode(char** argv);  // --connect FD HOST PORT BYTES

}  // namespace fetch
