// Real traffic as flows: the first packet of each connection of this network namespace is a
// new flow. Verdicts become connection marks, resets and socket aborts. A watched connection's
// packets pass in the kernel like an allowed one's; instead of counting its bytes, the filter
// decides it again, through the data entry point, whenever a decision could change: the block
// list or the wall clock changed, a process holding it became another program (exec), and once
// a second for everything else (a move to another unit, a socket handed on).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/live/netfilter_netlink.h"
#include "platform/linux/live/packet_headers.h"
#include "platform/linux/live/socket_owner.h"
#include "provider/filter_data_provider.h"
#include "provider/filter_log.h"

struct mnl_socket;
struct nlmsghdr;

namespace tey {

struct LiveDecision {
  std::string flow;  // e.g. "tcp 198.18.0.2:41234 -> 198.18.0.1:8080"
  bool newFlow = true;
  bool inbound = false;
  std::string verdict;  // allow, drop, filter-data, pass-peek
  DecidedBy decidedBy = DecidedBy::noOwner;
  Explanation why;
};

// A decision about a socket held by several processes: each holder is asked in turn through
// flow (its token set to the holder's), and the flow is dropped if any holder's application is
// blocked, watched if any is watched, else allowed. With no holder the flow is asked once, as
// it is. why, when given, gets the explanation of the holder whose verdict stands.
// decide(flow, why) gives one verdict.
template <class Verdict, class Decide>
Decision<Verdict> decideForHolders(const std::vector<pid_t>& holders, FilterFlow& flow,
                                   Explanation* why, Decide&& decide) {
  if (holders.empty()) return decide(flow, why);
  const auto rank = [](const Verdict& v) {
    if constexpr (std::is_same_v<Verdict, NewFlowVerdict>) {
      return v.kind == NewFlowVerdict::Kind::drop         ? 2
             : v.kind == NewFlowVerdict::Kind::filterData ? 1
                                                          : 0;
    } else {
      return v.kind == DataVerdict::Kind::drop ? 2 : 1;
    }
  };
  std::optional<Decision<Verdict>> chosen;
  for (const pid_t pid : holders) {
    flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
    Explanation asked;
    auto decision = decide(flow, why ? &asked : nullptr);
    if (!chosen || rank(decision.verdict) > rank(chosen->verdict)) {
      chosen = decision;
      if (why) *why = std::move(asked);
    }
    if (rank(chosen->verdict) == 2) break;
  }
  flow.sourceAppAuditToken.reset();
  return *chosen;
}

// Not thread-safe: one thread polls the fds and calls handleReadable(), handleClosed() and
// tick(); only received() may be read from others.
class NfqueueFlowSource {
 public:
  NfqueueFlowSource(int queue, bool explain, std::function<void(const LiveDecision&)> report,
                    LogChannel& hostLog);
  ~NfqueueFlowSource();
  NfqueueFlowSource(const NfqueueFlowSource&) = delete;
  NfqueueFlowSource& operator=(const NfqueueFlowSource&) = delete;

  // Binds the queue; a queue another program holds is refused (with EPERM).
  std::optional<Failure> open();
  // The provider whose entry points decide; none is held before or after.
  void attach(std::shared_ptr<FilterDataProvider> provider) { provider_ = std::move(provider); }
  int fd() const;
  void handleReadable();
  // Closed sockets: their flows and connection entries are forgotten at once, so that a new
  // socket on the same ends is decided afresh and no mark outlives its socket.
  int closedFd() const { return owners_.closedFd(); }
  void handleClosed();
  // When lookAgain() is due next: owners looked for, holders of watched connections checked.
  std::optional<std::chrono::steady_clock::time_point> nextLook() const;
  void lookAgain();
  // Once a second: decides every watched connection again and forgets those whose socket is
  // gone.
  void tick();
  // Packets received from the queue so far; read from any thread.
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

  // Decides every watched connection again, now: after a change that can start a block (the
  // block list, the wall clock), an idle connection is cut as surely as a busy one.
  void redecideWatched();

 private:
  using Key = ConnectionEnds;
  struct Watched {
    FilterFlow flow;  // the remote end; an owner's token only while a holder is asked
    std::optional<SocketIdentity> socket;
    std::uint64_t bytes[2] = {0, 0};       // outbound, inbound: what reached the queue
    std::uint64_t nextWindow[2] = {0, 0};  // the first window not decided yet
    std::vector<pid_t> holders;            // at the last decision
  };
  struct Packet {
    std::uint32_t id = 0;
    bool inbound = false;
    std::uint32_t mark = 0;
    std::uint32_t ifindex = 0;  // the interface the packet came in on or goes out of
    PacketHeaders headers;
    const Key& key() const { return headers.ends; }
  };
  // A new connection whose socket no process holds at this moment (passed between processes,
  // say): its packets wait, and the owner is looked for again, for a bounded time.
  struct Pending {
    std::vector<Packet> packets;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::time_point nextLook;
  };

  void onMessage(const ::nlmsghdr* nlh);
  void handlePacket(const Packet& packet);
  // The mark for the connection, or 0 to pass the packet unchanged; nothing when the socket's
  // owner is to be looked for again (never on the last look).
  enum class Look { first, again, last };
  std::optional<std::uint32_t> newFlow(const Packet& packet, Look look);
  std::uint32_t dataWindow(const Packet& packet, Watched& watched);
  // One decision of a watched connection by its current holders; true when it was cut.
  bool decideWindow(const Key& key, Watched& watched, bool inbound, std::uint64_t offset,
                    bool reportPass);
  // The holders' programs as last seen, so that an exec is noticed.
  void rememberPrograms(const std::vector<pid_t>& holders);
  // Decides again the watched connections held by a process that runs another program now.
  void checkExecs();
  // Decides again the watched connections which picks, forgetting those that are cut.
  void redecideWatched(const std::function<bool(const Watched&)>& which);
  void answer(const Packet& packet, std::uint32_t mark);
  // Aborts the socket of a dropped connection and forgets the connection's entry.
  void cut(const ConnectionEnds& ends, const std::optional<SocketIdentity>& socket);
  // Verdicts are gathered and sent together once the packets at hand are decided.
  void sendVerdict(std::uint32_t id, int verdict, std::optional<std::uint32_t> mark);
  void flushVerdicts();
  std::string describe(const Key& key) const;
  FilterFlow flowOf(const Packet& packet) const;

  const int queue_;
  std::shared_ptr<FilterDataProvider> provider_;
  const bool explain_;
  std::function<void(const LiveDecision&)> report_;
  LogChannel& hostLog_;
  ::mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  SocketOwnerFinder owners_;
  NetfilterNetlink netfilter_;
  std::unordered_map<Key, Watched, ConnectionEndsHash> watched_;
  std::unordered_map<Key, Pending, ConnectionEndsHash> pending_;
  std::unordered_map<pid_t, std::string> programs_;  // holder -> its executable
  std::chrono::steady_clock::time_point nextExecCheck_{};
  std::vector<char> verdicts_;
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t reportedClosedOverruns_ = 0;
};

}  // namespace tey
