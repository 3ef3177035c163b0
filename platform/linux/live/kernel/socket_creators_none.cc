// Built without the eBPF tools: the filter finds owners through /proc alone.
#include "platform/linux/live/kernel/socket_creators.h"

namespace tey {

// Satisfies the SocketCreators interface without touching the kernel. load() always answers with a
// Failure, and nothing here calls the private constructor, so no object comes into being and the
// other members mainly let their callers link. Their answers still agree with each other: no
// socket has a known maker, no verdict is held, and nothing was watched, refused or lost.
struct SocketCreators::Loaded {};

SocketCreators::SocketCreators(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
SocketCreators::~SocketCreators() = default;

std::variant<std::unique_ptr<SocketCreators>, Failure> SocketCreators::load() {
  return Failure{"this build has no eBPF socket owner program", 0};
}

std::optional<SocketCreator> SocketCreators::creatorOf(std::uint64_t) const { return {}; }
std::optional<SocketCreator> SocketCreators::makerOfClosed(int, std::uint16_t) const { return {}; }
// False is also the answer for a full kernel table, so a caller needs no special case: the queue
// goes on deciding.
bool SocketCreators::decide(const SocketCreator&, std::uint32_t, std::uint64_t) const {
  return false;
}
void SocketCreators::forgetVerdicts() const {}
std::vector<WatchedSocket> SocketCreators::takeWatched() { return {}; }
std::uint64_t SocketCreators::watchLost() const { return 0; }
SocketCreators::HeldVerdicts SocketCreators::heldVerdicts() const { return {}; }
bool SocketCreators::mayMarkWatched() const { return false; }
SocketCreators::HeldVerdicts SocketCreators::reviewVerdicts() { return {}; }
void SocketCreators::takeRefusals(const std::function<void(pid_t, std::uint64_t)>&) {}
std::string SocketCreators::handOver() const { return {}; }
void SocketCreators::holdBackHandedSockets(bool) const {}
void SocketCreators::takeShareRefusals(const std::function<void(uid_t, std::uint64_t)>&) {}
// -1 is no descriptor; poll() skips a negative one.
int SocketCreators::eventsFd() const { return -1; }
int SocketCreators::closedNoticeFilter() const { return -1; }
int SocketCreators::verdictsFd() const { return -1; }
void SocketCreators::drainVerdicts() const {}
void SocketCreators::readEvents(const std::function<void(const OwnerEvent&)>&) {}

}  // namespace tey
