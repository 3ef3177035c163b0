/*
 * Answers socket and holder lookups from tables the test fills, and reads back the verdicts
 * recorded. Sockets are found by their ends, while holders, creators and hiding are keyed by
 * inode, so the two sides change independently. A holder lookup can also close the socket or come
 * too early, which lets a test play out those races in a fixed order.
 */
#include "platform/linux/live/core/testing/fake_kernel.h"

#include <algorithm>

namespace tey::testing {

// Replaces any socket on the same ends, so findSocket() has one candidate at most.
void FakeSocketHolders::addSocket(const ConnectionEnds& ends, SocketIdentity socket,
                                  std::vector<pid_t> holders, std::optional<pid_t> creator) {
  removeSocket(ends);
  sockets_.push_back({ends, socket});
  holders_[socket.inode] = std::move(holders);
  if (creator) creators_[socket.inode] = *creator;
}

// Holders and creator stay recorded under the inode; only the lookup by ends stops finding the
// socket.
void FakeSocketHolders::removeSocket(const ConnectionEnds& ends) {
  std::erase_if(sockets_, [&](const Entry& e) { return e.ends == ends; });
}

void FakeSocketHolders::setHolders(std::uint64_t inode, std::vector<pid_t> holders) {
  holders_[inode] = std::move(holders);
}

// Looks are counted over all sockets together, not per inode: with look 2, calls 0 and 1 find
// nobody, whichever sockets they were for.
void FakeSocketHolders::hideHoldersUntilLook(std::uint64_t inode, int look) {
  hiddenUntil_[inode] = look;
}

std::optional<SocketIdentity> FakeSocketHolders::findSocket(const ConnectionEnds& ends) {
  for (const auto& entry : sockets_) {
    if (entry.ends == ends) return entry.socket;
  }
  return std::nullopt;
}

std::optional<pid_t> FakeSocketHolders::creatorOf(const SocketIdentity& socket) {
  const auto found = creators_.find(socket.inode);
  if (found == creators_.end()) return std::nullopt;
  return found->second;
}

std::vector<pid_t> FakeSocketHolders::holders(const SocketIdentity& socket, bool, bool,
                                              const std::function<bool()>& stillOpen) {
  const std::uint64_t inode = socket.inode;
  const int look = looks++;
  if (std::erase(closeWhenLookedFor_, inode) > 0) {
    // Closed before the full read of /proc, which is not made then.
    std::erase_if(sockets_, [&](const Entry& e) { return e.socket.inode == inode; });
    // Asked after the entry is erased, so a callback that uses findSocket() sees the socket gone.
    if (stillOpen) stillOpenAnswers.push_back(stillOpen());
    return {};
  }
  if (const auto hidden = hiddenUntil_.find(inode);
      hidden != hiddenUntil_.end() && look < hidden->second) {
    return {};
  }
  const auto found = holders_.find(inode);
  return found == holders_.end() ? std::vector<pid_t>{} : found->second;
}

// The order follows an unordered map, so tests must not rely on it.
std::vector<std::uint64_t> FakeSocketHolders::socketsOf(pid_t pid) {
  std::vector<std::uint64_t> inodes;
  for (const auto& [inode, pids] : holders_) {
    if (std::find(pids.begin(), pids.end(), pid) != pids.end()) inodes.push_back(inode);
  }
  return inodes;
}

// Flushed verdicts come first because flush() appends pending to sent, which keeps the order they
// were given in.
std::vector<FakePacketVerdicts::Sent> FakePacketVerdicts::all() const {
  std::vector<Sent> every = sent;
  every.insert(every.end(), pending.begin(), pending.end());
  return every;
}

// Searches from the back, so of two verdicts for one packet the later is returned, flushed or not.
std::optional<FakePacketVerdicts::Sent> FakePacketVerdicts::of(std::uint32_t packetId) const {
  const auto every = all();
  for (auto it = every.rbegin(); it != every.rend(); ++it) {
    if (it->packetId == packetId) return *it;
  }
  return std::nullopt;
}

}  // namespace tey::testing
