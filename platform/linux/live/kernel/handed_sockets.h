// The kernel's part in a socket changing hands: a small eBPF program (handed_sockets.bpf.c)
// that decides a connected socket for its new holder as it is received or its holder execs,
// from the verdicts the socket owner program holds. Loaded beside that program, sharing its
// verdicts; optional, as the hooks it needs are not on every kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/failure.h"

struct ring_buffer;

namespace tey {

struct OwnerEvent;

class HandedSockets {
 public:
  // verdicts: the socket owner program's map of verdicts; cgroupRoot: the cgroup v2 root it is
  // attached to; filterNetns: the cookie of the filtered namespace (0: every one); filterPidns: the
  // filter's PID namespace as pid_namespace.bpf.h takes it. What it tells is read through events,
  // the socket owner program's reader. The failure says what the kernel refused.
  static std::variant<std::unique_ptr<HandedSockets>, Failure> load(int verdicts, int cgroupRoot,
                                                                    std::uint64_t filterNetns,
                                                                    std::uint32_t filterPidns,
                                                                    ring_buffer* events);
  ~HandedSockets();
  HandedSockets(const HandedSockets&) = delete;
  HandedSockets& operator=(const HandedSockets&) = delete;

  // Whether a socket in the hands of a process the filter has not decided yet is held back
  // until it has: while the filter has blocks (from the start, until told otherwise).
  void holdBack(bool on);
  // While events are read: where what this program tells goes.
  void tellTo(const std::function<void(const OwnerEvent&)>* onEvent) { onEvent_ = onEvent; }

 private:
  struct Loaded;
  explicit HandedSockets(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
  const std::function<void(const OwnerEvent&)>* onEvent_ = nullptr;
};

}  // namespace tey
