/*
 * Three hash maps keyed by connection ends hold watched connections with their byte counts,
 * packets held back until an owner is found, and local ends whose socket was cut. A held
 * connection starts with startWaiting and gathers packets through addToWaiting; when dueLooks
 * names it, the caller either postpones it with lookLater or takes its packets out with
 * stopWaiting. Nothing here reads the clock or sets a timer: the caller passes the time in and
 * asks nextLook when to come back.
 */
#include "platform/linux/live/core/connection_table.h"

namespace tey {

ConnectionTable::Watched* ConnectionTable::watched(const ConnectionEnds& ends) {
  const auto found = watched_.find(ends);
  return found == watched_.end() ? nullptr : &found->second;
}

// An entry already on these ends is replaced, so its byte counts and windows start again. The
// reference stays good while other connections come and go, until this one is forgotten.
ConnectionTable::Watched& ConnectionTable::watch(const ConnectionEnds& ends, Watched watched) {
  return watched_[ends] = std::move(watched);
}

void ConnectionTable::forget(const ConnectionEnds& ends) { watched_.erase(ends); }

void ConnectionTable::forgetWhere(
    const std::function<bool(const ConnectionEnds&, Watched&)>& decide) {
  // decide may change the entry it is given but must not add or forget watched connections itself,
  // since the iterator is still used after it returns.
  for (auto it = watched_.begin(); it != watched_.end();) {
    it = decide(it->first, it->second) ? watched_.erase(it) : std::next(it);
  }
}

void ConnectionTable::forEachWatched(
    const std::function<void(const ConnectionEnds&, const Watched&)>& visit) const {
  for (const auto& [ends, watched] : watched_) visit(ends, watched);
}

std::optional<std::uint64_t> ConnectionTable::countPayload(Watched& watched, bool inbound,
                                                           std::uint64_t payload) {
  if (payload == 0) return std::nullopt;
  const int direction = inbound ? 1 : 0;
  // The window is the one the packet's first byte falls in, so it is taken before the payload is
  // added. With 131,072 bytes counted, one more byte gives window 1 and offset 131,072; a packet
  // that starts in window 0 and runs into window 1 opens nothing new.
  const std::uint64_t window = watched.bytes[direction] / kWindowBytes;
  watched.bytes[direction] += payload;
  if (window < watched.nextWindow[direction]) return std::nullopt;
  watched.nextWindow[direction] = window + 1;
  return window * kWindowBytes;
}

bool ConnectionTable::addToWaiting(const QueuedPacket& packet) {
  const auto found = waiting_.find(packet.key());
  if (found == waiting_.end()) return false;
  found->second.packets.push_back(packet);
  return true;
}

void ConnectionTable::startWaiting(const QueuedPacket& packet, Clock::time_point now) {
  // emplace leaves an existing entry alone and would lose this packet, so addToWaiting must have
  // answered false first.
  waiting_.emplace(packet.key(), Waiting{{packet}, now, now + kOwnerLookEvery});
}

std::vector<std::pair<ConnectionEnds, ConnectionTable::Look>> ConnectionTable::dueLooks(
    Clock::time_point now) const {
  std::vector<std::pair<ConnectionEnds, Look>> due;
  for (const auto& [ends, waiting] : waiting_) {
    if (waiting.nextLook > now) continue;
    // Patience runs from the first packet, which lookLater does not change: a look due 100 ms or
    // more after it is the last.
    due.emplace_back(ends, now - waiting.since >= kOwnerPatience ? Look::last : Look::again);
  }
  return due;
}

const QueuedPacket& ConnectionTable::firstWaiting(const ConnectionEnds& ends) const {
  // The ends must be waiting, or at() throws; the same holds for lookLater.
  return waiting_.at(ends).packets.front();
}

void ConnectionTable::lookLater(const ConnectionEnds& ends, Clock::time_point now) {
  waiting_.at(ends).nextLook = now + kOwnerLookEvery;
}

std::vector<QueuedPacket> ConnectionTable::stopWaiting(const ConnectionEnds& ends) {
  auto node = waiting_.extract(ends);
  return node ? std::move(node.mapped().packets) : std::vector<QueuedPacket>{};
}

std::vector<QueuedPacket> ConnectionTable::releaseAll() {
  std::vector<QueuedPacket> packets;
  for (auto& [ends, waiting] : waiting_) {
    packets.insert(packets.end(), waiting.packets.begin(), waiting.packets.end());
  }
  waiting_.clear();
  return packets;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::nextLook() const {
  std::optional<Clock::time_point> next;
  for (const auto& [ends, waiting] : waiting_) {
    if (!next || waiting.nextLook < *next) next = waiting.nextLook;
  }
  return next;
}

ConnectionEnds ConnectionTable::localEnd(const ConnectionEnds& ends) {
  ConnectionEnds local = ends;
  // With the far end zeroed, cuts to different remotes from one local port share a key; the
  // protocol stays part of it.
  local.remoteAddress = {};
  local.remotePort = 0;
  return local;
}

void ConnectionTable::cutLocalEnd(const ConnectionEnds& ends, Clock::time_point now) {
  // Expired ends go whenever a few have gathered, so the table holds what ten seconds of cuts
  // left and no more (at most 4,096).
  if (cuts_.size() >= 64) {
    std::erase_if(cuts_, [&](const auto& cut) { return now - cut.second > kCutMemory; });
  }
  if (cuts_.size() < 4096) cuts_[localEnd(ends)] = now;
}

bool ConnectionTable::cutLately(const ConnectionEnds& ends, Clock::time_point now) const {
  const auto found = cuts_.find(localEnd(ends));
  // The age is checked here too, because expired cuts stay in the map until 64 have gathered.
  return found != cuts_.end() && now - found->second <= kCutMemory;
}

}  // namespace tey
