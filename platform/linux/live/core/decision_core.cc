#include "platform/linux/live/core/decision_core.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/live/core/marks.h"

namespace tey {

DecisionCore::DecisionCore(Doors doors, RedecisionPolicy::ExecutableOf executableOf, bool explain,
                           std::function<void(const LiveDecision&)> report, Now now)
    : doors_(doors),
      explain_(explain),
      report_(std::move(report)),
      now_(std::move(now)),
      policy_(std::move(executableOf)) {}

DecisionCore::~DecisionCore() {
  for (const auto& packet : connections_.releaseAll()) {
    doors_.verdicts.verdict(packet.id, PacketVerdict::accept, std::nullopt);
  }
  doors_.verdicts.flush();
}

namespace {

std::string addressText(int family, const std::array<std::uint8_t, 16>& address,
                        std::uint32_t ifindex) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  ::inet_ntop(family, address.data(), text, sizeof(text));
  std::string out = text;
  // Link-local IPv6 addresses carry their interface, as the platform writes them.
  if (family == AF_INET6 && address[0] == 0xfe && (address[1] & 0xc0) == 0x80 && ifindex != 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(ifindex, name)) out += std::string("%") + name;
  }
  return out;
}

const char* protocolName(int protocol) {
  switch (protocol) {
    case IPPROTO_TCP:
      return "tcp";
    case IPPROTO_UDP:
      return "udp";
    case IPPROTO_ICMP:
      return "icmp";
    case IPPROTO_ICMPV6:
      return "icmpv6";
    default:
      return "ip";
  }
}

}  // namespace

std::string DecisionCore::describe(const Key& key) const {
  const auto end = [&](const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    std::string text = addressText(key.family, address, 0);
    if (key.family == AF_INET6) text = "[" + text + "]";
    return port ? text + ":" + std::to_string(port) : text;
  };
  return std::string(protocolName(key.protocol)) + " " + end(key.localAddress, key.localPort) +
         " -> " + end(key.remoteAddress, key.remotePort);
}

void DecisionCore::handlePacket(const QueuedPacket& packet) {
  // A packet we already decided, sent round once more to mark its connection, comes back
  // only when the mark could not stay on the connection (or the connection is watched).
  switch (packet.mark & kMarkMask) {
    case kMarkWatch:
    case kMarkAllow:
      doors_.verdicts.verdict(packet.id, PacketVerdict::accept, packet.mark & ~kMarkMask);
      return;
    case kMarkDrop:
      doors_.verdicts.verdict(packet.id, PacketVerdict::drop, packet.mark & ~kMarkMask);
      return;
    default:
      break;
  }
  using Transport = PacketHeaders::Transport;
  if (packet.headers.cutShort) {
    // Its ends lie beyond what the queue copies, far beyond what a normal stack sends: it
    // cannot be decided, so it does not pass.
    ++cutShort_;
    doors_.verdicts.verdict(packet.id, PacketVerdict::drop, std::nullopt);
    return;
  }
  if (!judge_ || packet.headers.transport == Transport::unreadable) {
    // Ends we cannot read decide nothing: the packet passes and the connection stays
    // undecided, so its next readable packet is decided. It is never taken as "not a socket".
    doors_.verdicts.verdict(packet.id, PacketVerdict::accept, std::nullopt);
    return;
  }
  if (connections_.addToWaiting(packet)) return;
  if (auto* watched = connections_.watched(packet.key())) {
    // A datagram has no SYN to say it is new; its socket does, when it is another one.
    const bool replaced =
        packet.headers.transport == Transport::udp &&
        socketReplaced(packet.key(), *watched, doors_.sockets.findSocket(packet.key()));
    if (!packet.headers.opensConnection && !replaced) {
      // Only packets that were under way before the mark was set come here.
      answer(packet, dataWindow(packet, *watched));
      return;
    }
    // A new connection on the ends of one we remember: decided as the new flow it is.
    connections_.forget(packet.key());
  }
  if (const auto mark = newFlow(packet, Look::first)) {
    answer(packet, *mark);
    return;
  }
  connections_.startWaiting(packet, now_());
}

void DecisionCore::answer(const QueuedPacket& packet, std::uint32_t mark) {
  if (mark == kDropPacketOnly) {
    doors_.verdicts.verdict(packet.id, PacketVerdict::drop, std::nullopt);
  } else if (mark == 0) {
    doors_.verdicts.verdict(packet.id, PacketVerdict::accept, std::nullopt);
  } else {
    doors_.verdicts.verdict(packet.id, PacketVerdict::repeat, (packet.mark & ~kMarkMask) | mark);
  }
}

Destination DecisionCore::destinationOf(const Key& key) {
  const std::span<const std::uint8_t, 16> address(key.remoteAddress);
  return key.family == AF_INET6 ? Destination::ipv6(address, key.remotePort)
                                : Destination::ipv4(address.first<4>(), key.remotePort);
}

std::optional<std::uint32_t> DecisionCore::newFlow(const QueuedPacket& packet, Look look) {
  const Key& ends = packet.key();
  Watched watched;
  using Transport = PacketHeaders::Transport;
  watched.destination = destinationOf(ends);
  const bool socketFlow = packet.headers.transport == Transport::tcp ||
                          packet.headers.transport == Transport::udp ||
                          packet.headers.transport == Transport::echo;
  std::vector<pid_t> holders;
  // Decided, but not marked: no socket of its own, or one that a user's process made and
  // nobody holds. Whatever socket has these ends next is decided afresh.
  bool unowned = false;
  // A datagram whose socket closed while it waited in the queue: decided by the socket's maker,
  // as the kernel recorded it at the closing; or, where no record tells who sent it, not
  // passed while anything is blocked (a blocked program would pass by closing each socket).
  std::optional<pid_t> closedMaker;
  bool senderUnknown = false;
  if (socketFlow) {
    watched.socket = doors_.sockets.findSocket(ends);
    const auto creator = watched.socket ? doors_.sockets.creatorOf(*watched.socket) : std::nullopt;
    if (creator) {
      // The kernel saw who made it: that process decides, wherever the socket is now.
      watched.creator = *creator;
      holders = {*creator};
    } else if (watched.socket && watched.socket->inode != 0) {
      holders = doors_.sockets.holders(*watched.socket, look == Look::last, true,
                                       [&] { return doors_.sockets.findSocket(ends).has_value(); });
      if (holders.empty() && !doors_.sockets.findSocket(ends)) {
        // Closed while its holders were looked for (its maker's record went with it): it is
        // decided as the socket that is gone it now is, not as one that nobody holds.
        watched.socket.reset();
      } else {
        // A live socket that no process holds right now is in someone's hands all the same
        // (passed over a Unix socket, say): look again, for a bounded time.
        const bool mayWait = look == Look::again || connections_.mayStartWaiting();
        if (holders.empty() && look != Look::last && mayWait) return std::nullopt;
        // Still in nobody's hands: a user's socket is decided at each packet until someone
        // holds it; the kernel's own (and root's) pass as having no owner.
        unowned = holders.empty() && watched.socket->uid != 0;
      }
    }
    if (!watched.socket) {
      // Sent by a socket that was cut, before it was: dropped, whatever binds the port next.
      if (connections_.cutLately(ends, now_())) return kDropPacketOnly;
      unowned = true;
      if (!packet.inbound && packet.headers.transport == Transport::udp) {
        if (const auto maker = doors_.sockets.makerOfClosed(ends)) {
          // A maker that has ended has no application left to ask: it passes as no one's.
          closedMaker = maker->pid;
          if (closedMaker) holders = {*closedMaker};
        } else {
          senderUnknown = true;
        }
      }
    }
  }
  LiveDecision report;
  Judgement decision;
  if (!socketFlow) {
    decision.decidedBy = DecidedBy::notSocket;
  } else {
    decision = decideForHolders(holders, explain_ || usage_ ? &report.why : nullptr,
                                [&](const std::optional<FlowOwner>& owner, Explanation* why) {
                                  return judge_->newFlow(owner, watched.destination, {.why = why});
                                });
    // The address as a person reads it, for the explanation alone.
    if (explain_) report.why.host = addressText(ends.family, ends.remoteAddress, packet.ifindex);
  }
  if (usage_) countUsage(decision, report.why, watched.socket);  // usage ledger
  if (!unowned) repeatInKernel(decision, watched);
  std::uint32_t mark = kMarkAllow;
  switch (decision.verdict) {
    case Verdict::allow:
      report.verdict = "allow";
      if (senderUnknown && decision.decidedBy == DecidedBy::noOwner &&
          judge_->blockList()->size() > 0) {
        report.verdict = "drop";
        mark = kDropPacketOnly;
      }
      break;
    case Verdict::drop:
      report.verdict = "drop";
      mark = unowned ? kDropPacketOnly : kMarkDrop;
      if (closedMaker) {
        // Nothing left to cut, and the port is anyone's next: only its maker is refused, in
        // the kernel, so that its next datagrams fail at the send.
        refuseClosedMakerInKernel(decision, ends);
      } else {
        cut(ends, watched.socket);
      }
      break;
    case Verdict::watch:
      report.verdict = "filter-data";
      mark = kMarkWatch;
      break;
  }
  if (explain_) {
    report.flow = describe(ends);
    report.newFlow = true;
    report.inbound = packet.inbound;
    report.decidedBy = decision.decidedBy;
    report_(report);
  }
  if (unowned && mark != kDropPacketOnly) return 0;
  if ((mark == kMarkAllow || mark == kMarkWatch) && packet.headers.transport == Transport::udp) {
    rememberMarked(ends, watched.socket);
  }
  if (mark == kMarkWatch) {
    watched.holders = holders;
    policy_.holding(holders);
    auto& entry = connections_.watch(ends, std::move(watched));
    if (const std::uint32_t dataMark = dataWindow(packet, entry)) return dataMark;
  }
  return mark;
}

std::uint32_t DecisionCore::dataWindow(const QueuedPacket& packet, Watched& watched) {
  const auto offset =
      ConnectionTable::countPayload(watched, packet.inbound, packet.headers.payload);
  if (!offset || !decideWindow(packet.key(), watched, packet.inbound, *offset, true)) return 0;
  connections_.forget(packet.key());
  return kMarkDrop;
}

bool DecisionCore::decideWindow(const Key& key, Watched& watched, bool inbound,
                                std::uint64_t offset, bool reportPass,
                                const std::vector<pid_t>& extra) {
  // The socket's holders now: it may have been handed on or shared since. Its maker counts
  // too, however well the socket is hidden from /proc.
  std::vector<pid_t> holders;
  if (watched.socket) {
    holders = doors_.sockets.holders(*watched.socket, false, false, stillOpen(key, watched));
  }
  watched.letGo = holders.empty();
  const auto add = [&](pid_t pid) {
    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
  };
  if (watched.creator) add(*watched.creator);
  for (const pid_t pid : extra) add(pid);
  watched.holders = holders;
  policy_.holding(holders);
  LiveDecision report;
  // Direction and offset change nothing: a window is judged by who holds the socket now.
  static_cast<void>(offset);
  const auto decision =
      decideForHolders(holders, explain_ ? &report.why : nullptr,
                       [&](const std::optional<FlowOwner>& owner, Explanation* why) {
                         return judge_->dataWindow(owner, {.why = why});
                       });
  const bool drop = decision.verdict == Verdict::drop;
  if (explain_ && (drop || reportPass)) {
    report.flow = describe(key);
    report.newFlow = false;
    report.inbound = inbound;
    report.verdict = drop ? "drop" : "pass-peek";
    report.decidedBy = decision.decidedBy;
    report_(report);
  }
  if (drop) cut(key, watched.socket);
  return drop;
}

std::function<bool()> DecisionCore::stillOpen(const Key& key, const Watched& watched) {
  // A socket closed since (its closing not heard of yet), or one left to the kernel once its
  // holders let go (a TCP end closing, which has no inode), is not looked for in all of /proc.
  return [this, &key, &watched] {
    const auto now = doors_.sockets.findSocket(key);
    return now && watched.socket && now->inode == watched.socket->inode;
  };
}

bool DecisionCore::socketGone(const Key& key, const Watched& watched) {
  if (!watched.socket || watched.socket->inode == 0) return false;
  const auto now = doors_.sockets.findSocket(key);
  return !now || socketReplaced(key, watched, now);
}

bool DecisionCore::socketReplaced(const Key&, const Watched& watched,
                                  const std::optional<SocketIdentity>& now) {
  // A socket without an inode (a TCP end in TIME_WAIT) is the old connection's remains.
  return watched.socket && now && now->inode != 0 && watched.socket->inode != 0 &&
         now->inode != watched.socket->inode;
}

void DecisionCore::cut(const ConnectionEnds& ends, const std::optional<SocketIdentity>& socket) {
  if (socket) doors_.cutter.destroySocket(ends, *socket);
  connections_.cutLocalEnd(ends, now_());
  // An aborted UDP socket forgets its addresses, so its closing cannot name the connection:
  // forget the connection entry now. The packet at hand keeps the entry it was decided on.
  doors_.cutter.forgetConnection(ends);
}

void DecisionCore::lookAgain() {
  const auto now = now_();
  if (doors_.kernel && doors_.kernel->findsWatched() && judge_ && now >= nextKernelLook_) {
    nextKernelLook_ = now + RedecisionPolicy::kExecCheckEvery;
    const auto added = findKernelWatched();
    const std::unordered_set<Key, ConnectionEndsHash> fresh(added.begin(), added.end());
    if (!fresh.empty()) {
      connections_.forgetWhere([&](const Key& key, Watched& watched) {
        return fresh.contains(key) && decideWindow(key, watched, false, watched.bytes[0], false);
      });
    }
  }
  if (connections_.anyWatched() && policy_.execCheckDue(now)) {
    // Every 50 ms: a holder that became another program, or a socket now in hands it was not
    // in at its last decision (handed on, its holders gone: read from /proc again).
    const auto changed = policy_.execed();
    redecideWatched([&](const Key& key, const Watched& watched) {
      if (std::any_of(watched.holders.begin(), watched.holders.end(),
                      [&](pid_t pid) { return changed.contains(pid); })) {
        return true;
      }
      if (!watched.socket) return false;
      const auto holders =
          doors_.sockets.holders(*watched.socket, false, false, stillOpen(key, watched));
      // All let go: closed (a datagram socket's closing is not always told) or handed on.
      // Once decided so, it waits for a new holder: a TCP end whose maker ended lingers for a
      // minute, and would otherwise be decided again at every look.
      if (holders.empty() && !watched.holders.empty() && !watched.letGo) return true;
      return std::any_of(holders.begin(), holders.end(), [&](pid_t pid) {
        return std::find(watched.holders.begin(), watched.holders.end(), pid) ==
               watched.holders.end();
      });
    });
  }
  const auto due = connections_.dueLooks(now);
  if (due.empty()) return;
  doors_.sockets.rescanNow();  // one read of /proc for every owner looked for this round
  for (const auto& [key, look] : due) {
    const auto mark = newFlow(connections_.firstWaiting(key), look);
    if (!mark) {
      connections_.lookLater(key, now);
      continue;
    }
    for (const auto& packet : connections_.stopWaiting(key)) answer(packet, *mark);
  }
  doors_.verdicts.flush();
}

void DecisionCore::redecideWatched() {
  redecideWatched([](const Key&, const Watched&) { return true; });
}

void DecisionCore::redecideAfterChange() {
  // Who is blocked may have changed: the kernel decides no one until the queue finds them again.
  if (doors_.kernel) {
    doors_.kernel->forgetAll();
    findKernelWatched();
    nextKernelLook_ = now_() + kKernelWatchedAgain;
  }
  redecideWatched();
}

std::optional<std::uint32_t> kernelMarkFor(const Judgement& judgement) {
  switch (judgement.verdict) {
    case Verdict::drop:
      if (judgement.decidedBy == DecidedBy::blocked) return 0;
      return std::nullopt;
    case Verdict::watch:
      return kMarkWatch;
    case Verdict::allow:
      switch (judgement.decidedBy) {
        case DecidedBy::noOwner:
        case DecidedBy::ownProduct:
        case DecidedBy::systemLocation:
        case DecidedBy::systemService:
          return kMarkAllow;
        default:
          return std::nullopt;
      }
  }
  return std::nullopt;
}

void DecisionCore::repeatInKernel(const Judgement& judgement, const Watched& watched) {
  // Only for the socket's maker: its record tells the kernel whether the process is still the
  // one decided. The maker is the only holder asked, so the judgement is its own.
  if (!doors_.kernel || !watched.creator || !watched.socket) return;
  const auto mark = kernelMarkFor(judgement);
  if (!mark) return;
  if (*mark != 0) {
    doors_.kernel->pass(*watched.socket, *mark);
  } else if (judgement.blockedUntil) {
    doors_.kernel->refuse(*watched.socket, *judgement.blockedUntil);
  }
}

void DecisionCore::refuseClosedMakerInKernel(const Judgement& judgement, const Key& ends) {
  // The closed socket's maker was the only holder asked.
  if (!doors_.kernel || judgement.decidedBy != DecidedBy::blocked || !judgement.blockedUntil) {
    return;
  }
  doors_.kernel->refuseMakerOfClosed(ends, *judgement.blockedUntil);
}

std::vector<DecisionCore::Key> DecisionCore::findKernelWatched() {
  std::vector<Key> added;
  if (!doors_.kernel || !judge_) return added;
  // The whole table once (sockets an earlier run marked, and those marked before the kernel's
  // program told them), then what the kernel tells; the whole table again only where it could
  // not tell everything.
  if (!doors_.kernel->findsWatched()) return added;
  std::optional<std::vector<KernelWatched>> told;
  if (!readKernelTable_) told = doors_.kernel->newlyWatched();
  if (!told) {
    told = doors_.kernel->watchedInKernel();
    readKernelTable_ = false;
  }
  for (const auto& found : *told) {
    if (connections_.watched(found.ends)) continue;
    Watched watched;
    watched.destination = destinationOf(found.ends);
    watched.socket = found.socket;
    if (const auto creator = doors_.sockets.creatorOf(found.socket)) watched.creator = *creator;
    // Usage ledger: a connect the kernel passed marked, never queued, is a connection too.
    if (usage_ && watched.creator) {
      Explanation why;
      countUsage(judge_->newFlow(FlowOwner{.pid = *watched.creator}, watched.destination,
                                 {.why = &why, .quiet = true}),
                 why, found.socket);
    }
    connections_.watch(found.ends, std::move(watched));
    added.push_back(found.ends);
  }
  return added;
}

void DecisionCore::forgetVerdictsIfAppsChanged() {
  if (!doors_.kernel || !judge_) return;
  const auto generation = judge_->identitiesGeneration();
  if (generation == appsGeneration_) return;
  appsGeneration_ = generation;
  doors_.kernel->forgetAll();
}

void DecisionCore::redecideWatched(const std::function<bool(const Key&, const Watched&)>& which) {
  if (!judge_) return;
  connections_.forgetWhere([&](const Key& key, Watched& watched) {
    if (!which(key, watched)) return false;
    if (socketGone(key, watched)) {
      // Its tracked connection goes too: its mark would pass whatever socket takes the ends
      // next (a datagram socket of a blocked application, say) without a decision.
      doors_.cutter.forgetConnection(key);
      return true;
    }
    return decideWindow(key, watched, false, watched.bytes[0], false);
  });
}

void DecisionCore::handleExecs(const std::vector<pid_t>& execed) {
  if (!judge_ || (!connections_.anyWatched() && !doors_.kernel)) return;
  // The sockets each process that execed holds, its descriptors read now: a child that
  // inherited a connection counts as soon as it becomes another program.
  std::unordered_map<std::uint64_t, std::vector<pid_t>> entered;
  for (const pid_t pid : execed) {
    for (const auto inode : doors_.sockets.socketsOf(pid)) entered[inode].push_back(pid);
  }
  if (entered.empty()) return;
  // Sockets the kernel marked since the last look may be among them.
  findKernelWatched();
  connections_.forgetWhere([&](const Key& key, Watched& watched) {
    if (!watched.socket) return false;
    const auto found = entered.find(watched.socket->inode);
    return found != entered.end() &&
           decideWindow(key, watched, false, watched.bytes[0], false, found->second);
  });
  doors_.verdicts.flush();
}

void DecisionCore::handedToRefused(const KernelWatched& socket, pid_t holder, bool watchUnknown) {
  if (!judge_) return;
  auto* watched = connections_.watched(socket.ends);
  if (!watched) {
    // Passed without watching (an allowed maker's), or decided in another queue.
    if (!watchUnknown) return;
    Watched entry;
    entry.destination = destinationOf(socket.ends);
    entry.socket = socket.socket;
    if (const auto creator = doors_.sockets.creatorOf(socket.socket)) entry.creator = *creator;
    watched = &connections_.watch(socket.ends, std::move(entry));
  }
  if (decideWindow(socket.ends, *watched, false, watched->bytes[0], false, {holder})) {
    connections_.forget(socket.ends);
  }
  doors_.verdicts.flush();
}

void DecisionCore::decideAtExec(const std::vector<ExecedProcess>& execed) {
  if (!judge_ || !doors_.kernel) return;
  std::unordered_set<pid_t> decided;
  for (auto process = execed.rbegin(); process != execed.rend(); ++process) {
    if (!decided.insert(process->pid).second) continue;
    if (!judge_->knowsProgramOf(process->pid)) continue;
    const auto now = now_();
    if (now - execSecond_ >= std::chrono::seconds(1)) {
      execSecond_ = now;
      decidedAtExec_ = 0;
    }
    if (++decidedAtExec_ > kDecidedAtExec) return;
    // As a flow of it to a destination that is not local would be judged. A drop is logged and
    // told now: the kernel refuses its connects from here on, and a process that connects once
    // and exits is gone before its refusal is read, when it could no longer be named.
    Explanation why;
    const auto decision = judge_->newFlow(FlowOwner{.pid = process->pid}, Destination{},
                                          {.why = explain_ || refusedAtExec ? &why : nullptr});
    const auto mark = kernelMarkFor(decision);
    if (!mark) continue;
    if (explain_) {
      LiveDecision report;
      report.flow = "pid " + std::to_string(process->pid);
      report.atExec = true;
      report.verdict = *mark == 0 ? "drop" : *mark == kMarkWatch ? "filter-data" : "allow";
      report.decidedBy = decision.decidedBy;
      report.why = why;
      report_(report);
    }
    if (*mark != 0) {
      doors_.kernel->passProcess(*process, *mark);
    } else if (decision.blockedUntil) {
      doors_.kernel->refuseProcess(*process, *decision.blockedUntil);
      // Usage ledger: the ID the block list names it by.
      const std::string* app = why.bundleIdentifier ? &*why.bundleIdentifier
                               : why.ids.empty()    ? nullptr
                                                    : &why.ids.front().id;
      if (refusedAtExec && app && !app->empty()) refusedAtExec(process->pid, *app, process->uid);
    }
  }
}

void DecisionCore::rememberMarked(const Key& ends, const std::optional<SocketIdentity>& socket) {
  if (!socket || (socket->inode == 0 && socket->cookieValue() == 0)) return;
  while (markedCount_ >= kMaxMarkedDatagramFlows && !markedByPort_.empty()) {
    markedCount_ -= markedByPort_.begin()->second.size();
    markedByPort_.erase(markedByPort_.begin());
  }
  markedByPort_[ends.localPort].push_back({ends, socket->inode, socket->cookieValue()});
  ++markedCount_;
}

void DecisionCore::forgetMarkedOf(const ConnectionEnds& closed, std::uint64_t inode,
                                  std::uint64_t cookie) {
  const auto found = markedByPort_.find(closed.localPort);
  if (found == markedByPort_.end()) return;
  std::erase_if(found->second, [&](const MarkedDatagramFlow& flow) {
    // Another socket's, on the port now or before, stays.
    const bool same =
        cookie != 0 && flow.cookie != 0 ? flow.cookie == cookie : inode != 0 && flow.inode == inode;
    if (!same) return false;
    connections_.forget(flow.ends);
    if (flow.ends != closed) doors_.cutter.forgetConnection(flow.ends);
    --markedCount_;
    return true;
  });
  if (found->second.empty()) markedByPort_.erase(found);
}

void DecisionCore::closedNoticesMissed() {
  // Any remembered flow's notice may be among the lost: each is looked up by its ends once, and
  // one whose socket is gone (or is another's now) takes its tracked connection with it, so its
  // mark cannot pass the next socket on the port for the second until the next pass.
  for (auto port = markedByPort_.begin(); port != markedByPort_.end();) {
    std::erase_if(port->second, [&](const MarkedDatagramFlow& flow) {
      const auto now = doors_.sockets.findSocket(flow.ends);
      const bool open =
          now && (flow.cookie != 0 && now->cookieValue() != 0 ? now->cookieValue() == flow.cookie
                                                              : now->inode == flow.inode);
      if (open) return false;
      connections_.forget(flow.ends);
      doors_.cutter.forgetConnection(flow.ends);
      --markedCount_;
      return true;
    });
    port = port->second.empty() ? markedByPort_.erase(port) : std::next(port);
  }
}

void DecisionCore::socketClosed(const ConnectionEnds& ends, std::uint64_t inode,
                                std::uint64_t cookie) {
  doors_.sockets.forget(inode);
  // A datagram socket's flows, the connections of an unconnected one too (its notice names
  // only its local end): their marks would pass the next socket on the port unasked.
  forgetMarkedOf(ends, inode, cookie);
  // The kernel names the protocol where it can; otherwise both are forgotten.
  for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    if (ends.protocol != 0 && ends.protocol != protocol) continue;
    Key key = ends;
    key.protocol = protocol;
    connections_.forget(key);
    // A listening or unconnected socket has no connection of its own to forget.
    if (key.remotePort != 0) doors_.cutter.forgetConnection(key);
  }
}

std::optional<DecisionCore::Clock::time_point> DecisionCore::nextLook() const {
  auto next = connections_.nextLook();
  if (connections_.anyWatched() && (!next || policy_.nextExecCheck() < *next)) {
    next = policy_.nextExecCheck();
  }
  if (doors_.kernel && doors_.kernel->findsWatched() && judge_ &&
      (!next || nextKernelLook_ < *next)) {
    next = nextKernelLook_;
  }
  return next;
}

void DecisionCore::tick() {
  // Every watched connection again: what no event reports (a move into another unit, a socket
  // handed on) counts within a second. A socket that is gone without a notification of its
  // closing (the reader fell behind) is forgotten here, so the table stays bounded.
  connections_.forgetWhere([&](const Key& key, const Watched& watched) {
    if (!watched.socket) return false;
    const auto now = doors_.sockets.findSocket(key);
    if (now && !socketReplaced(key, watched, now)) return false;
    doors_.cutter.forgetConnection(key);
    return true;
  });
  forgetVerdictsIfAppsChanged();
  findKernelWatched();
  redecideWatched();
  std::unordered_set<pid_t> stillHolding;
  connections_.forEachWatched([&](const Key&, const Watched& watched) {
    stillHolding.insert(watched.holders.begin(), watched.holders.end());
  });
  policy_.keepOnly(stillHolding);
  if (usage_) usage_->second();  // usage ledger
}

// Usage ledger.
void DecisionCore::countUsage(const Judgement& decision, const Explanation& why,
                              const std::optional<SocketIdentity>& socket) {
  // The ID the block list would name it by: its bundle's, else the first the platform gives.
  const std::string* app = why.bundleIdentifier ? &*why.bundleIdentifier
                           : why.ids.empty()    ? nullptr
                                                : &why.ids.front().id;
  if (!app || app->empty() || !socket) return;
  if (decision.verdict == Verdict::drop) {
    if (decision.decidedBy == DecidedBy::blocked) usage_->refused(*app, socket->uid);
    return;
  }
  usage_->opened(*app, socket->uid, socket->cookieValue());
}

}  // namespace tey
