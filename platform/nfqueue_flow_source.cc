/*
 * Turns packets queued by netfilter into filter decisions and answers the kernel with verdicts.
 * handleReadable() drains the socket, and a message passes through onMessage() and readHeaders()
 * to handlePacket(), which finds the connection in watched_ and counts its payload, or else asks
 * the provider about a new flow. A decision comes back as a mark: the packet is sent round again
 * with it and accepted or dropped on its return. Verdicts gather in verdicts_ and leave after each
 * received batch. open() comes first, since it sets up the socket and port id that the rest use.
 */
#include "platform/nfqueue_flow_source.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include "platform/linux_process_layer.h"
#include "platform/live_firewall.h"

namespace tey {

namespace {

// The longest IPv4 header (60 bytes) and the longest TCP header (60 bytes) make 120, so both fit.
constexpr std::uint32_t kHeaderBytes = 128;  // enough for IP and TCP/UDP headers
// A watched connection silent for longer leaves watched_. If a later packet of it is queued, it is
// decided as a new flow and its byte counts start from zero.
constexpr auto kIdleForget = std::chrono::minutes(2);

// Reads a number in network order at any alignment: the bytes 0x1f 0x90 give 8080.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

// What the decision needs from one queued message. The numbers are in host order; the addresses
// inside the key stay in network order.
struct NfqueueFlowSource::Packet {
  std::uint32_t id = 0;
  bool inbound = false;
  std::uint32_t mark = 0;
  std::uint32_t ifindex = 0;  // the interface the packet came in on or goes out of
  Key key;
  std::uint64_t payload = 0;  // transport payload bytes
};

// Mixes in all 16 bytes of both addresses. For IPv4 this is consistent only because Key starts
// zeroed and readHeaders() writes just the first 4; stray bytes there would split one connection
// into several keys.
std::size_t NfqueueFlowSource::KeyHash::operator()(const Key& key) const {
  std::size_t h = static_cast<std::size_t>(key.family * 31 + key.protocol);
  for (const auto byte : key.local) h = h * 131 + byte;
  for (const auto byte : key.remote) h = h * 131 + byte;
  return h * 65599 + (static_cast<std::size_t>(key.localPort) << 16 | key.remotePort);
}

NfqueueFlowSource::NfqueueFlowSource(int queue, std::shared_ptr<FilterDataProvider> provider,
                                     bool explain, std::function<void(const LiveDecision&)> report,
                                     LogChannel& hostLog)
    : queue_(queue),
      provider_(std::move(provider)),
      explain_(explain),
      report_(std::move(report)),
      hostLog_(hostLog) {}

NfqueueFlowSource::~NfqueueFlowSource() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// Before open() this is -1, which poll() ignores.
int NfqueueFlowSource::fd() const { return socket_ ? mnl_socket_get_fd(socket_) : -1; }

// Stops at the first failure and puts the reason in problem. A socket that was opened by then
// stays in socket_ for the destructor to close.
bool NfqueueFlowSource::open(std::string& problem) {
  // Checked before the queue is bound, so no packets are taken from the kernel while their owners
  // could not be looked up.
  if (!owners_.ok()) {
    problem = "cannot open a sock_diag socket to find the owners of connections";
    return false;
  }
  socket_ = mnl_socket_open(NETLINK_NETFILTER);
  if (socket_ == nullptr || mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    problem = std::string("cannot open the netfilter queue socket: ") + std::strerror(errno);
    return false;
  }
  portId_ = mnl_socket_get_portid(socket_);
  // 8 MiB of room for bursts. The forced option may exceed the system limit but needs privilege;
  // its result is ignored, so a refusal just leaves the default size.
  const int bufferBytes = 8 << 20;
  ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes));

  char buffer[8192];
  // Sends one request and waits for its answer in the same buffer. Asking for an acknowledgement
  // makes the kernel reply on success too; without it the receive would block. An error reply
  // makes mnl_cb_run return -1 with errno set, which the problem texts then print.
  const auto configure = [&](auto&& fill) -> bool {
    nlmsghdr* nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, queue_);
    nlh->nlmsg_flags |= NLM_F_ACK;
    fill(nlh);
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return false;
    const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    return n > 0 &&
           mnl_cb_run(buffer, static_cast<std::size_t>(n), 0, portId_, nullptr, nullptr) >= 0;
  };
  // Binding creates the queue in the kernel, so it has to come before the parameters are set.
  if (!configure([](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND); })) {
    problem = "cannot bind queue " + std::to_string(queue_) + ": " + std::strerror(errno) +
              " (is another program using it?)";
    return false;
  }
  const bool configured = configure([](nlmsghdr* nlh) {
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, kHeaderBytes);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, 8192);
    // Fail open: a full queue lets packets pass; their connection stays unmarked and its next
    // packet is queued again, so nothing escapes for good.
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
    // The mask names the flag bits to change. With GSO the kernel hands over large packets
    // unsegmented, so one packet can carry far more payload than the link's packet size.
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
  });
  if (!configured) {
    problem = std::string("cannot configure the queue: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void NfqueueFlowSource::handleReadable() {
  // 128 KiB is too much to put on the stack for each call, hence the static storage.
  static thread_local char buffer[1 << 17];
  for (;;) {
    const ssize_t n = ::recv(fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      // The kernel had no room left in the socket buffer. The socket still works, so the loss is
      // counted for tick() and reading goes on.
      if (errno == ENOBUFS) {
        ++bufferOverruns_;
        continue;
      }
      flushVerdicts();
      return;  // EAGAIN: drained
    }
    // One read may hold several messages; MNL_CB_OK moves on to the next.
    mnl_cb_run(
        buffer, static_cast<std::size_t>(n), 0, portId_,
        [](const nlmsghdr* nlh, void* self) {
          static_cast<NfqueueFlowSource*>(self)->onMessage(nlh);
          return static_cast<int>(MNL_CB_OK);
        },
        this);
    // Sent batch by batch, so decided packets do not wait in the kernel until the socket is
    // drained.
    flushVerdicts();
  }
}

namespace {

// The connection's ends and the transport payload's length from the IP and TCP/UDP headers.
// False for anything that is not IPv4 or IPv6; a protocol of -1 marks what cannot be owned.
bool readHeaders(const std::uint8_t* bytes, std::uint32_t captured, std::uint64_t total,
                 bool inbound, NfqueueFlowSource::Key& key, std::uint64_t& payload) {
  // 20 bytes is the shortest IPv4 header; the reads below rely on it.
  if (captured < 20) return false;
  std::uint32_t transport = 0;
  const std::uint8_t* source = nullptr;
  const std::uint8_t* destination = nullptr;
  std::size_t addressBytes = 4;
  if ((bytes[0] >> 4) == 4) {
    key.family = AF_INET;
    key.protocol = bytes[9];
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    transport = (bytes[0] & 0xf) * 4u;
    source = bytes + 12;
    destination = bytes + 16;
    // The low 13 bits are the fragment offset, and only the fragment at offset 0 holds the ports.
    // A field of 0x2000 (more to follow, offset 0) is read on; 0x2001 is not.
    if ((be16(bytes + 6) & 0x1fff) != 0) key.protocol = -1;  // a later fragment
  } else if ((bytes[0] >> 4) == 6 && captured >= 40) {
    key.family = AF_INET6;
    key.protocol = bytes[6];
    transport = 40;
    source = bytes + 8;
    destination = bytes + 24;
    addressBytes = 16;
  } else {
    return false;
  }
  // Swapping by direction gives both directions of a connection the same key, so they share one
  // entry in watched_.
  std::memcpy(key.local.data(), inbound ? destination : source, addressBytes);
  std::memcpy(key.remote.data(), inbound ? source : destination, addressBytes);
  const bool tcp = key.protocol == IPPROTO_TCP;
  const bool udp = key.protocol == IPPROTO_UDP;
  // Other protocols keep ports and payload at 0, so they are told apart by addresses and protocol
  // alone and never open a data window.
  if (!tcp && !udp) return true;
  if (captured < transport + (tcp ? 20 : 8)) {
    key.protocol = -1;  // headers not all there
    return true;
  }
  const std::uint8_t* l4 = bytes + transport;
  const std::uint16_t sport = be16(l4);
  const std::uint16_t dport = be16(l4 + 2);
  key.localPort = inbound ? dport : sport;
  key.remotePort = inbound ? sport : dport;
  // With a total of 1500, an IPv4 header of 20 and a TCP data offset of 8 words (32 bytes), the
  // payload is 1448.
  const std::uint64_t headers = transport + (tcp ? (l4[12] >> 4) * 4u : 8u);
  // A total shorter than its headers counts as no payload; the unsigned subtraction would
  // otherwise wrap to a huge number.
  payload = total > headers ? total - headers : 0;
  return true;
}

}  // namespace

void NfqueueFlowSource::onMessage(const nlmsghdr* nlh) {
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR] || !attr[NFQA_PAYLOAD]) return;
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  Packet packet;
  packet.id = ntohl(header->packet_id);
  // Any hook other than local input counts as outbound.
  packet.inbound = header->hook == NF_INET_LOCAL_IN;
  if (attr[NFQA_MARK]) packet.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
  const int ifAttr = packet.inbound ? NFQA_IFINDEX_INDEV : NFQA_IFINDEX_OUTDEV;
  if (attr[ifAttr]) packet.ifindex = ntohl(mnl_attr_get_u32(attr[ifAttr]));
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
  const std::uint32_t captured = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
  // Only the headers are copied; the packet's whole length comes apart.
  const std::uint64_t total =
      attr[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])) : captured;
  if (!readHeaders(bytes, captured, total, packet.inbound, packet.key, packet.payload)) {
    // Without a readable IP header there is no key to decide on, so the packet passes with its
    // mark untouched and the provider is not asked.
    sendVerdict(packet.id, NF_ACCEPT, std::nullopt);
    return;
  }
  handlePacket(packet);
}

ConnectionEnds NfqueueFlowSource::endsOf(const Key& key) const {
  ConnectionEnds ends;
  ends.family = key.family;
  ends.protocol = key.protocol;
  ends.localAddress = key.local;
  ends.remoteAddress = key.remote;
  ends.localPort = key.localPort;
  ends.remotePort = key.remotePort;
  return ends;
}

namespace {

// An ifindex of 0 leaves the interface out, which describe() uses. So does an index that no longer
// has a name.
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

// IPv6 text is bracketed to keep its colons apart from the one before the port. A port of 0 is
// left out, as with ICMP.
std::string NfqueueFlowSource::describe(const Key& key) const {
  const auto end = [&](const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
    std::string text = addressText(key.family, address, 0);
    if (key.family == AF_INET6) text = "[" + text + "]";
    return port ? text + ":" + std::to_string(port) : text;
  };
  return std::string(protocolName(key.protocol)) + " " + end(key.local, key.localPort) + " -> " +
         end(key.remote, key.remotePort);
}

void NfqueueFlowSource::handlePacket(const Packet& packet) {
  // A packet we already decided, sent round once more to mark its connection, comes back
  // only when the mark could not stay on the connection (or the connection is watched).
  switch (packet.mark & kMarkMask) {
    case kMarkWatch:
    case kMarkAllow:
      // Our bits are taken off again, while bits that others set in the mark are kept.
      sendVerdict(packet.id, NF_ACCEPT, packet.mark & ~kMarkMask);
      return;
    case kMarkDrop:
      sendVerdict(packet.id, NF_DROP, packet.mark & ~kMarkMask);
      return;
    default:
      break;
  }
  std::uint32_t mark = 0;
  if (const auto found = watched_.find(packet.key); found != watched_.end()) {
    // Keeps tick() from forgetting a connection that is still in use.
    found->second.lastSeen = std::chrono::steady_clock::now();
    mark = dataWindow(packet, found->second);
  } else {
    mark = newFlow(packet);
  }
  if (mark == 0) {
    sendVerdict(packet.id, NF_ACCEPT, std::nullopt);
  } else {
    // NF_REPEAT sends the packet through the hook again, now carrying the mark, and it ends in the
    // switch above if it is queued once more.
    sendVerdict(packet.id, NF_REPEAT, (packet.mark & ~kMarkMask) | mark);
  }
}

// Builds the flow, looks for its owner, asks the provider and turns the verdict into a mark. Only
// a filter-data verdict leaves an entry in watched_.
std::uint32_t NfqueueFlowSource::newFlow(const Packet& packet) {
  const bool socketFlow = packet.key.protocol == IPPROTO_TCP || packet.key.protocol == IPPROTO_UDP;
  Watched watched;
  watched.lastSeen = std::chrono::steady_clock::now();
  watched.flow.isSocketFlow = socketFlow;
  watched.flow.endpoints.osAtLeast15 = true;
  watched.flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{
      addressText(packet.key.family, packet.key.remote, packet.ifindex), packet.key.remotePort};
  const ConnectionEnds ends = endsOf(packet.key);
  if (socketFlow) {
    // Kept with the flow, because a drop now or in a later window needs the socket's identity to
    // abort it.
    watched.socket = owners_.findSocket(ends);
    if (watched.socket) {
      // If the socket or its process is not found, the token stays unset and the provider is asked
      // all the same.
      if (const auto pid = owners_.owningProcess(watched.socket->inode)) {
        watched.flow.sourceAppAuditToken = auditTokenBytesForPid(*pid);
      }
    }
  }
  LiveDecision report;
  const auto decision = provider_->handleNewFlow(watched.flow, explain_ ? &report.why : nullptr);
  std::uint32_t mark = kMarkAllow;
  switch (decision.verdict.kind) {
    case NewFlowVerdict::Kind::allow:
      report.verdict = "allow";
      break;
    case NewFlowVerdict::Kind::drop:
      report.verdict = "drop";
      mark = kMarkDrop;
      // The mark only stops packets; aborting the socket ends the connection for the local program
      // at once instead of leaving it to time out.
      if (watched.socket) owners_.destroySocket(ends, *watched.socket);
      break;
    case NewFlowVerdict::Kind::filterData:
      report.verdict = "filter-data";
      mark = kMarkWatch;
      break;
  }
  if (explain_) {
    report.flow = describe(packet.key);
    report.newFlow = true;
    report.inbound = packet.inbound;
    report.decidedBy = decision.decidedBy;
    report_(report);
  }
  if (mark == kMarkWatch) {
    auto& entry = watched_[packet.key] = std::move(watched);
    // The first packet may already carry payload, as with UDP, so it counts towards window 0 at
    // once. If that yields a drop, dataWindow() has erased the entry, and entry must not be used
    // afterwards.
    if (const std::uint32_t dataMark = dataWindow(packet, entry)) return dataMark;
  }
  return mark;
}

// Asks the provider once per window and direction, at the first packet that starts in it. With
// windows of 131072 bytes, a packet starting at byte 131000 is still in window 0 and passes
// unasked; if it carries 1448 bytes, the next starts at 132448, in window 1, and is asked about
// with offset 131072.
std::uint32_t NfqueueFlowSource::dataWindow(const Packet& packet, Watched& watched) {
  if (packet.payload == 0) return 0;
  const int direction = packet.inbound ? 1 : 0;
  const std::uint64_t window = watched.bytes[direction] / kWindowBytes;
  // Added after the window is computed, so the window is that of the packet's first byte.
  watched.bytes[direction] += packet.payload;
  if (window < watched.nextWindow[direction]) return 0;
  watched.nextWindow[direction] = window + 1;

  LiveDecision report;
  Explanation* why = explain_ ? &report.why : nullptr;
  const std::uint64_t offset = window * kWindowBytes;
  // The provider gets the offset but empty data, since only headers are copied from the kernel.
  const auto decision = packet.inbound
                            ? provider_->handleInboundDataFromFlow(watched.flow, offset, {}, why)
                            : provider_->handleOutboundDataFromFlow(watched.flow, offset, {}, why);
  const bool drop = decision.verdict.kind == DataVerdict::Kind::drop;
  if (explain_) {
    report.flow = describe(packet.key);
    report.newFlow = false;
    report.inbound = packet.inbound;
    report.verdict = drop ? "drop" : "pass-peek";
    report.decidedBy = decision.decidedBy;
    report_(report);
  }
  if (!drop) return 0;
  if (watched.socket) owners_.destroySocket(endsOf(packet.key), *watched.socket);
  // Comes last because watched refers to this very entry; the key is taken from the packet, which
  // outlives it.
  watched_.erase(packet.key);
  return kMarkDrop;
}

void NfqueueFlowSource::sendVerdict(std::uint32_t id, int verdict,
                                    std::optional<std::uint32_t> mark) {
  constexpr std::size_t kRoom = 128;  // one verdict message with a mark
  // Keeps a batch below 64 KiB by sending what has gathered before the next message would pass the
  // limit.
  if (verdicts_.size() + kRoom > 60000) flushVerdicts();
  const std::size_t at = verdicts_.size();
  verdicts_.resize(at + kRoom);
  nlmsghdr* nlh = nfq_nlmsg_put(verdicts_.data() + at, NFQNL_MSG_VERDICT, queue_);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
  if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
  // Cuts the reserved room to the aligned length, so the next message starts where the kernel
  // looks for it: 32 bytes for a bare verdict, 40 with a mark.
  verdicts_.resize(at + NLMSG_ALIGN(nlh->nlmsg_len));
}

void NfqueueFlowSource::flushVerdicts() {
  if (verdicts_.empty()) return;
  mnl_socket_sendto(socket_, verdicts_.data(), verdicts_.size());
  verdicts_.clear();
}

void NfqueueFlowSource::tick() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(watched_,
                [&](const auto& entry) { return now - entry.second.lastSeen > kIdleForget; });

  // The kernel's own count of packets it could not hand over.
  std::uint64_t kernelDrops = 0;
  std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    long number = -1;
    unsigned long long portid = 0, total = 0, mode = 0, range = 0, queueDropped = 0,
                       userDropped = 0;
    if (fields >> number >> portid >> total >> mode >> range >> queueDropped >> userDropped &&
        number == queue_) {
      kernelDrops = queueDropped + userDropped;
    }
  }
  // Both parts are running totals, so only the growth is logged: with 5 reported and 8 now, the
  // message says 3.
  const std::uint64_t lost = kernelDrops + bufferOverruns_;
  // If the table cannot be read, the total may fall below what was reported; the comparison then
  // skips the subtraction, which would wrap.
  if (lost > reportedQueueDrops_) {
    const auto more = lost - reportedQueueDrops_;
    hostLog_.log(LogLevel::error, [&] {
      return "queue " + std::to_string(queue_) + " overflowed: " + std::to_string(more) +
             " packet(s) passed without a verdict (their connections are decided at their next "
             "packet)";
    });
    reportedQueueDrops_ = lost;
  }
}

}  // namespace tey
