/*
 * Loads an eBPF program that shares an existing map of verdicts, attaches it, and turns the
 * records it sends into owner events. Loading runs in a fixed order: share the map, set the
 * constants, load, attach, then register with the caller's ring buffer. Each record read from that
 * buffer reaches the callback set through tellTo. Holding back is switched by a global that this
 * process and the kernel programs share.
 */
#include "platform/linux/live/kernel/handed_sockets.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstring>
#include <vector>

// The skeleton holds the compiled program as one long string.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverlength-strings"
#endif
#include "platform/linux/live/kernel/handed_sockets.skel.h"
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#include "platform/linux/live/kernel/handed_sockets_shared.h"
#include "platform/linux/live/kernel/socket_creators.h"

namespace tey {

// Owns what was opened and attached, so an early return from load undoes the steps already taken.
// The links are made by hand and not stored in the skeleton, whose destroy call would therefore
// not detach them.
struct HandedSockets::Loaded {
  handed_sockets* skeleton = nullptr;
  std::vector<bpf_link*> links;
  ~Loaded() {
    for (auto* link : links) bpf_link__destroy(link);
    if (skeleton) handed_sockets__destroy(skeleton);
  }
};

HandedSockets::HandedSockets(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
// Defined here because unique_ptr needs the complete Loaded type to delete it, and the header only
// declares it.
HandedSockets::~HandedSockets() = default;

std::variant<std::unique_ptr<HandedSockets>, Failure> HandedSockets::load(int verdicts,
                                                                          int cgroupRoot,
                                                                          std::uint64_t filterNetns,
                                                                          std::uint32_t filterPidns,
                                                                          ring_buffer* events) {
  auto loaded = std::make_unique<Loaded>();
  loaded->skeleton = handed_sockets__open();
  if (!loaded->skeleton) return Failure::fromErrno("cannot open the hand-over program");
  // Must come before the load, which would otherwise create a separate, empty map. libbpf
  // duplicates the descriptor, so the caller keeps its own.
  if (bpf_map__reuse_fd(loaded->skeleton->maps.verdicts, verdicts) != 0) {
    return Failure::fromErrno("cannot share the verdicts with the hand-over program");
  }
  // Read-only data is frozen once the program is loaded, so both filters are set now.
  loaded->skeleton->rodata->filter_netns = filterNetns;
  loaded->skeleton->rodata->filter_pidns_inum = filterPidns;
  if (handed_sockets__load(loaded->skeleton) != 0) {
    return Failure::fromErrno("the kernel refused the hand-over program");
  }
  auto& programs = loaded->skeleton->progs;
  for (bpf_program* program :
       {programs.on_handed_egress, programs.on_handed_ingress, programs.on_handed_release}) {
    bpf_link* link = bpf_program__attach_cgroup(program, cgroupRoot);
    if (!link) {
      return Failure::fromErrno(std::string("cannot attach ") + bpf_program__name(program) +
                                " to the cgroup root");
    }
    // Kept at once: if the third attach fails, the first two are still detached.
    loaded->links.push_back(link);
  }
  // The packets' side first: a socket marked from here on is decided at its next packet.
  for (bpf_program* program : {programs.on_handed_exec, programs.on_handed_receive}) {
    bpf_link* link = bpf_program__attach(program);
    if (!link) {
      return Failure::fromErrno(std::string("cannot attach ") + bpf_program__name(program));
    }
    loaded->links.push_back(link);
  }
  // The constructor is private, so make_unique cannot call it.
  auto handed = std::unique_ptr<HandedSockets>(new HandedSockets(std::move(loaded)));
  const auto told = [](void* context, void* data, std::size_t size) {
    const auto* self = static_cast<const HandedSockets*>(context);
    // A short record, or one that arrives before tellTo, is dropped. Returning 0 lets the reader
    // go on, where a negative value would stop it.
    if (size < sizeof(tey_handed_told) || self->onEvent_ == nullptr) return 0;
    tey_handed_told raw;
    std::memcpy(&raw, data, sizeof(raw));
    OwnerEvent event;
    event.pid = static_cast<pid_t>(raw.socket.tgid);
    // Kind 2 becomes handedRefused; 1, or any other value, becomes handedUndecided.
    event.kind = raw.kind == TEY_HANDED_TOLD_REFUSED ? OwnerEvent::Kind::handedRefused
                                                     : OwnerEvent::Kind::handedUndecided;
    event.process = {event.pid, static_cast<uid_t>(raw.socket.uid), 0, raw.socket.start,
                     raw.socket.execId};
    WatchedSocket& socket = event.socket;
    socket.cookie = raw.cookie;
    socket.family = static_cast<int>(raw.socket.family);
    socket.protocol = static_cast<int>(raw.socket.protocol);
    // Addresses stay in network order, while the ports below are already in host order and need no
    // swap.
    std::memcpy(socket.localAddress.data(), raw.socket.localAddress, sizeof(socket.localAddress));
    std::memcpy(socket.remoteAddress.data(), raw.socket.remoteAddress,
                sizeof(socket.remoteAddress));
    socket.localPort = static_cast<std::uint16_t>(raw.socket.localPort);
    socket.remotePort = static_cast<std::uint16_t>(raw.socket.remotePort);
    (*self->onEvent_)(event);
    return 0;
  };
  // The reader keeps the raw pointer, so the object must outlive the last read of events. Moving
  // the returned unique_ptr leaves that address unchanged.
  if (ring_buffer__add(events, bpf_map__fd(handed->loaded_->skeleton->maps.handed_told), told,
                       handed.get()) != 0) {
    return Failure::fromErrno("cannot read what the hand-over program tells");
  }
  return handed;
}

void HandedSockets::holdBack(bool on) {
  // The program's globals are mapped here: one store, no system call.
  reinterpret_cast<volatile std::uint32_t&>(loaded_->skeleton->data->hold_back) = on ? 1 : 0;
}

}  // namespace tey
