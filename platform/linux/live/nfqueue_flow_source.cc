#include "platform/linux/live/nfqueue_flow_source.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "platform/linux/identity/linux_process_layer.h"
#include "platform/linux/live/live_firewall.h"

namespace tey {

namespace {

constexpr std::uint32_t kHeaderBytes = 160;  // IP, a few extension headers, TCP/UDP
// How soon a holder's exec into another program is noticed: one readlink per holder each time.
constexpr auto kExecCheckEvery = std::chrono::milliseconds(50);
// How long, and how often, a socket that no process holds is looked for before its connection
// is decided as having no owner.
constexpr auto kOwnerPatience = std::chrono::milliseconds(100);
constexpr auto kOwnerLookEvery = std::chrono::milliseconds(10);
constexpr std::size_t kMaxPending = 1024;

}  // namespace

NfqueueFlowSource::NfqueueFlowSource(int queue, bool explain,
                                     std::function<void(const LiveDecision&)> report,
                                     LogChannel& hostLog)
    : queue_(queue), explain_(explain), report_(std::move(report)), hostLog_(hostLog) {}

NfqueueFlowSource::~NfqueueFlowSource() {
  // Packets still waiting for their owner are let go rather than left to the kernel.
  for (auto& [key, pending] : pending_) {
    for (const auto& packet : pending.packets) sendVerdict(packet.id, NF_ACCEPT, std::nullopt);
  }
  if (socket_ != nullptr) {
    flushVerdicts();
    mnl_socket_close(socket_);
  }
}

int NfqueueFlowSource::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

std::optional<Failure> NfqueueFlowSource::open() {
  if (!owners_.ok()) {
    return Failure{"cannot open a sock_diag socket to find the owners of connections", 0};
  }
  if (const auto failure = netfilter_.openFailure()) return failure;
  socket_ = mnl_socket_open(NETLINK_NETFILTER);
  if (socket_ == nullptr) return Failure::fromErrno("cannot open the netfilter queue socket");
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    return Failure::fromErrno("cannot bind the netfilter queue socket");
  }
  portId_ = mnl_socket_get_portid(socket_);
  const int bufferBytes = 8 << 20;
  ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes));

  char buffer[8192];
  const auto configure = [&](auto&& fill) -> bool {
    nlmsghdr* nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue_);
    nlh->nlmsg_flags |= NLM_F_ACK;
    fill(nlh);
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return false;
    const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    return n > 0 &&
           mnl_cb_run(buffer, static_cast<std::size_t>(n), 0, portId_, nullptr, nullptr) >= 0;
  };
  if (!configure([](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND); })) {
    auto failure = Failure::fromErrno("cannot bind queue " + std::to_string(queue_));
    if (failure.error == EPERM || failure.error == EBUSY) {
      failure.what += " (another program is filtering through it)";
    }
    return failure;
  }
  const bool configured = configure([](nlmsghdr* nlh) {
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, kHeaderBytes);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, 8192);
    // Fail open: a full queue lets packets pass; their connection stays unmarked and its next
    // packet is queued again, so nothing escapes for good. The rules count what they send.
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
  });
  if (!configured) return Failure::fromErrno("cannot configure the queue");
  return std::nullopt;
}

void NfqueueFlowSource::handleReadable() {
  static thread_local char buffer[1 << 17];
  for (;;) {
    const ssize_t n = ::recv(fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      // An overrun shows as packets the rules sent that never arrived (see received()).
      if (errno == ENOBUFS) continue;
      flushVerdicts();
      return;  // EAGAIN: drained
    }
    mnl_cb_run(
        buffer, static_cast<std::size_t>(n), 0, portId_,
        [](const nlmsghdr* nlh, void* self) {
          static_cast<NfqueueFlowSource*>(self)->onMessage(nlh);
          return static_cast<int>(MNL_CB_OK);
        },
        this);
    flushVerdicts();
  }
}

void NfqueueFlowSource::onMessage(const nlmsghdr* nlh) {
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR] || !attr[NFQA_PAYLOAD]) return;
  received_.fetch_add(1, std::memory_order_relaxed);
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  Packet packet;
  packet.id = ntohl(header->packet_id);
  packet.inbound = header->hook == NF_INET_LOCAL_IN;
  if (attr[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
  const int ifAttr = packet.inbound ? NFQA_IFINDEX_INDEV : NFQA_IFINDEX_OUTDEV;
  if (attr[ifAttr]) packet.ifindex = ntohl(mnl_attr_get_u32(attr[ifAttr]));
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
  const std::uint32_t captured = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
  // Only the headers are copied; the packet's whole length comes apart.
  const std::uint64_t total =
      attr[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])) : captured;
  const auto headers = readPacketHeaders(bytes, captured, total, packet.inbound);
  if (!headers) {
    sendVerdict(packet.id, NF_ACCEPT, std::nullopt);
    return;
  }
  packet.headers = *headers;
  handlePacket(packet);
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

std::string NfqueueFlowSource::describe(const Key& key) const {
  const auto end = [&](const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    std::string text = addressText(key.family, address, 0);
    if (key.family == AF_INET6) text = "[" + text + "]";
    return port ? text + ":" + std::to_string(port) : text;
  };
  return std::string(protocolName(key.protocol)) + " " + end(key.localAddress, key.localPort) +
         " -> " + end(key.remoteAddress, key.remotePort);
}

void NfqueueFlowSource::handlePacket(const Packet& packet) {
  // A packet we already decided, sent round once more to mark its connection, comes back
  // only when the mark could not stay on the connection (or the connection is watched).
  switch (packet.mark & kMarkMask) {
    case kMarkWatch:
    case kMarkAllow:
      sendVerdict(packet.id, NF_ACCEPT, packet.mark & ~kMarkMask);
      return;
    case kMarkDrop:
      sendVerdict(packet.id, NF_DROP, packet.mark & ~kMarkMask);
      return;
    default:
      break;
  }
  using Transport = PacketHeaders::Transport;
  if (!provider_ || packet.headers.transport == Transport::unreadable) {
    // Ends we cannot read decide nothing: the packet passes and the connection stays
    // undecided, so its next readable packet is decided. It is never taken as "not a socket".
    sendVerdict(packet.id, NF_ACCEPT, std::nullopt);
    return;
  }
  if (const auto waiting = pending_.find(packet.key()); waiting != pending_.end()) {
    waiting->second.packets.push_back(packet);
    return;
  }
  if (const auto found = watched_.find(packet.key()); found != watched_.end()) {
    if (!packet.headers.opensConnection) {
      // Only packets that were under way before the mark was set come here.
      answer(packet, dataWindow(packet, found->second));
      return;
    }
    // A new connection on the ends of one we remember: decided as the new flow it is.
    watched_.erase(found);
  }
  if (const auto mark = newFlow(packet, Look::first)) {
    answer(packet, *mark);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  pending_.emplace(packet.key(), Pending{{packet}, now, now + kOwnerLookEvery});
}

void NfqueueFlowSource::answer(const Packet& packet, std::uint32_t mark) {
  if (mark == 0) {
    sendVerdict(packet.id, NF_ACCEPT, std::nullopt);
  } else {
    sendVerdict(packet.id, NF_REPEAT, (packet.mark & ~kMarkMask) | mark);
  }
}

FilterFlow NfqueueFlowSource::flowOf(const Packet& packet) const {
  FilterFlow flow;
  flow.isSocketFlow = packet.headers.transport == PacketHeaders::Transport::tcp ||
                      packet.headers.transport == PacketHeaders::Transport::udp;
  flow.endpoints.osAtLeast15 = true;
  const Key& key = packet.key();
  flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{
      addressText(key.family, key.remoteAddress, packet.ifindex), key.remotePort};
  return flow;
}

std::optional<std::uint32_t> NfqueueFlowSource::newFlow(const Packet& packet, Look look) {
  const Key& ends = packet.key();
  Watched watched;
  watched.flow = flowOf(packet);
  std::vector<pid_t> holders;
  if (watched.flow.isSocketFlow) {
    watched.socket = owners_.findSocket(ends);
    if (watched.socket && watched.socket->inode != 0) {
      holders = owners_.holders(watched.socket->inode, look == Look::last, true);
      // A live socket that no process holds right now is in someone's hands all the same
      // (passed over a Unix socket, say): look again, for a bounded time.
      const bool mayWait = look == Look::again || pending_.size() < kMaxPending;
      if (holders.empty() && look != Look::last && mayWait) return std::nullopt;
    }
  }
  LiveDecision report;
  const auto decision =
      decideForHolders<NewFlowVerdict>(holders, watched.flow, explain_ ? &report.why : nullptr,
                                       [&](const FilterFlow& flow, Explanation* why) {
                                         return provider_->handleNewFlow(flow, why);
                                       });
  std::uint32_t mark = kMarkAllow;
  switch (decision.verdict.kind) {
    case NewFlowVerdict::Kind::allow:
      report.verdict = "allow";
      break;
    case NewFlowVerdict::Kind::drop:
      report.verdict = "drop";
      mark = kMarkDrop;
      cut(ends, watched.socket);
      break;
    case NewFlowVerdict::Kind::filterData:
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
  if (mark == kMarkWatch) {
    watched.holders = holders;
    rememberPrograms(holders);
    auto& entry = watched_[ends] = std::move(watched);
    if (const std::uint32_t dataMark = dataWindow(packet, entry)) return dataMark;
  }
  return mark;
}

std::uint32_t NfqueueFlowSource::dataWindow(const Packet& packet, Watched& watched) {
  if (packet.headers.payload == 0) return 0;
  const int direction = packet.inbound ? 1 : 0;
  const std::uint64_t window = watched.bytes[direction] / kWindowBytes;
  watched.bytes[direction] += packet.headers.payload;
  if (window < watched.nextWindow[direction]) return 0;
  watched.nextWindow[direction] = window + 1;

  if (!decideWindow(packet.key(), watched, packet.inbound, window * kWindowBytes, true)) return 0;
  watched_.erase(packet.key());
  return kMarkDrop;
}

bool NfqueueFlowSource::decideWindow(const Key& key, Watched& watched, bool inbound,
                                     std::uint64_t offset, bool reportPass) {
  // The socket's holders now, not its opener: it may have been handed on or shared since.
  std::vector<pid_t> holders;
  if (watched.socket) holders = owners_.holders(watched.socket->inode);
  watched.holders = holders;
  rememberPrograms(holders);
  LiveDecision report;
  const auto decision = decideForHolders<DataVerdict>(
      holders, watched.flow, explain_ ? &report.why : nullptr,
      [&](const FilterFlow& flow, Explanation* why) {
        return inbound ? provider_->handleInboundDataFromFlow(flow, offset, {}, why)
                       : provider_->handleOutboundDataFromFlow(flow, offset, {}, why);
      });
  const bool drop = decision.verdict.kind == DataVerdict::Kind::drop;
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

void NfqueueFlowSource::cut(const ConnectionEnds& ends,
                            const std::optional<SocketIdentity>& socket) {
  if (socket) owners_.destroySocket(ends, *socket);
  // An aborted UDP socket forgets its addresses, so its closing cannot name the connection:
  // forget the connection entry now. The packet at hand keeps the entry it was decided on.
  netfilter_.forgetConnection(ends);
}

void NfqueueFlowSource::rememberPrograms(const std::vector<pid_t>& holders) {
  for (const pid_t pid : holders) {
    if (!programs_.contains(pid)) programs_.emplace(pid, executableOf(pid));
  }
}

void NfqueueFlowSource::checkExecs() {
  std::vector<pid_t> changed;
  for (auto it = programs_.begin(); it != programs_.end();) {
    auto now = executableOf(it->first);
    if (now.empty()) {  // gone; a pid used again is remembered afresh
      it = programs_.erase(it);
      continue;
    }
    if (now != it->second) {
      changed.push_back(it->first);
      it->second = std::move(now);
    }
    ++it;
  }
  if (changed.empty()) return;
  redecideWatched([&](const Watched& watched) {
    return std::any_of(watched.holders.begin(), watched.holders.end(), [&](pid_t pid) {
      return std::find(changed.begin(), changed.end(), pid) != changed.end();
    });
  });
}

void NfqueueFlowSource::lookAgain() {
  const auto now = std::chrono::steady_clock::now();
  if (!watched_.empty() && now >= nextExecCheck_) {
    nextExecCheck_ = now + kExecCheckEvery;
    checkExecs();
  }
  if (pending_.empty()) return;
  std::vector<Key> due;
  for (const auto& [key, pending] : pending_) {
    if (pending.nextLook <= now) due.push_back(key);
  }
  if (due.empty()) return;
  owners_.rescanNow();  // one read of /proc for every owner looked for this round
  for (const auto& key : due) {
    Pending& pending = pending_.at(key);
    const Look look = now - pending.since >= kOwnerPatience ? Look::last : Look::again;
    const auto mark = newFlow(pending.packets.front(), look);
    if (!mark) {
      pending.nextLook = now + kOwnerLookEvery;
      continue;
    }
    for (const auto& packet : pending.packets) answer(packet, *mark);
    pending_.erase(key);
  }
  flushVerdicts();
}

void NfqueueFlowSource::redecideWatched() {
  redecideWatched([](const Watched&) { return true; });
}

void NfqueueFlowSource::redecideWatched(const std::function<bool(const Watched&)>& which) {
  if (!provider_) return;
  for (auto it = watched_.begin(); it != watched_.end();) {
    const bool cut =
        which(it->second) && decideWindow(it->first, it->second, false, it->second.bytes[0], false);
    it = cut ? watched_.erase(it) : std::next(it);
  }
}

void NfqueueFlowSource::handleClosed() {
  owners_.readClosed([&](const ConnectionEnds& ends, std::uint64_t inode) {
    owners_.forget(inode);
    // The kernel names the protocol where it can; otherwise both are forgotten.
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
      if (ends.protocol != 0 && ends.protocol != protocol) continue;
      Key key = ends;
      key.protocol = protocol;
      watched_.erase(key);
      // A listening or unconnected socket has no connection of its own to forget.
      if (key.remotePort != 0) netfilter_.forgetConnection(key);
    }
  });
}

void NfqueueFlowSource::sendVerdict(std::uint32_t id, int verdict,
                                    std::optional<std::uint32_t> mark) {
  constexpr std::size_t kRoom = 128;  // one verdict message with a mark
  if (verdicts_.size() + kRoom > 60000) flushVerdicts();
  const std::size_t at = verdicts_.size();
  verdicts_.resize(at + kRoom);
  nlmsghdr* nlh = nfq_nlmsg_put(verdicts_.data() + at, NFQNL_MSG_VERDICT, queue_);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
  if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
  verdicts_.resize(at + NLMSG_ALIGN(nlh->nlmsg_len));
}

void NfqueueFlowSource::flushVerdicts() {
  if (verdicts_.empty()) return;
  mnl_socket_sendto(socket_, verdicts_.data(), verdicts_.size());
  verdicts_.clear();
}

std::optional<std::chrono::steady_clock::time_point> NfqueueFlowSource::nextLook() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  if (!watched_.empty()) next = nextExecCheck_;
  for (const auto& [key, pending] : pending_) {
    if (!next || pending.nextLook < *next) next = pending.nextLook;
  }
  return next;
}

void NfqueueFlowSource::tick() {
  // Every watched connection again: what no event reports (a move into another unit, a socket
  // handed on) counts within a second. A socket that is gone without a notification of its
  // closing (the reader fell behind) is forgotten here, so the table stays bounded.
  std::erase_if(watched_, [&](const auto& entry) {
    if (!entry.second.socket || owners_.findSocket(entry.first)) return false;
    netfilter_.forgetConnection(entry.first);
    return true;
  });
  redecideWatched();
  std::unordered_map<pid_t, std::string> stillHolding;
  for (const auto& [key, watched] : watched_) {
    for (const pid_t pid : watched.holders) {
      if (const auto known = programs_.find(pid); known != programs_.end()) {
        stillHolding.insert(*known);
      }
    }
  }
  programs_ = std::move(stillHolding);

  if (owners_.closedOverruns() > reportedClosedOverruns_) {
    const auto more = owners_.closedOverruns() - reportedClosedOverruns_;
    hostLog_.log(LogLevel::error, [&] {
      return "missed " + std::to_string(more) +
             " notification(s) of closed sockets; their connections are forgotten within a second";
    });
    reportedClosedOverruns_ = owners_.closedOverruns();
  }
}

}  // namespace tey
