#include "platform/linux/live/kernel/netfilter_netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_acct.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace tey {
namespace {

constexpr std::size_t kBufferBytes = 8192;

nlmsghdr* putRequest(char* buffer, std::uint16_t subsystem, std::uint16_t message,
                     std::uint16_t flags, std::uint8_t family, std::uint32_t sequence) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buffer);
  nlh->nlmsg_type = static_cast<std::uint16_t>(subsystem << 8 | message);
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = sequence;
  auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  header->nfgen_family = family;
  header->version = NFNETLINK_V0;
  header->res_id = 0;
  return nlh;
}

struct CounterReply {
  std::optional<std::uint64_t> packets;
};

int onCounter(const nlmsghdr* nlh, void* data) {
  auto* reply = static_cast<CounterReply*>(data);
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* out) {
        if (mnl_attr_get_type(attr) == NFACCT_PKTS && mnl_attr_validate(attr, MNL_TYPE_U64) >= 0) {
          static_cast<CounterReply*>(out)->packets = be64toh(mnl_attr_get_u64(attr));
        }
        return static_cast<int>(MNL_CB_OK);
      },
      reply);
  return MNL_CB_OK;
}

// What a table holds, gathered from the kernel's answers.
struct TableContents {
  std::string name;
  bool found = false;
  std::uint32_t use = 0;     // chains, sets, objects and flowtables in it
  std::uint32_t chains = 0;  // chains of it seen
  bool onlyAcceptingBaseChains = true;
  std::uint32_t rules = 0;
  std::uint32_t generation = 0;
};

// The string attribute of type `type` of one message, or empty.
std::string stringAttribute(const nlmsghdr* nlh, std::uint16_t type) {
  struct Wanted {
    std::uint16_t type;
    std::string value;
  } wanted{type, {}};
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* out) {
        auto* wanted = static_cast<Wanted*>(out);
        if (mnl_attr_get_type(attr) == wanted->type &&
            mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
          wanted->value = mnl_attr_get_str(attr);
        }
        return static_cast<int>(MNL_CB_OK);
      },
      &wanted);
  return wanted.value;
}

std::optional<std::uint32_t> u32Attribute(const nlmsghdr* nlh, std::uint16_t type) {
  struct Wanted {
    std::uint16_t type;
    std::optional<std::uint32_t> value;
  } wanted{type, {}};
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* out) {
        auto* wanted = static_cast<Wanted*>(out);
        if (mnl_attr_get_type(attr) == wanted->type && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
          wanted->value = ntohl(mnl_attr_get_u32(attr));
        }
        return static_cast<int>(MNL_CB_OK);
      },
      &wanted);
  return wanted.value;
}

bool hasAttribute(const nlmsghdr* nlh, std::uint16_t type) {
  struct Wanted {
    std::uint16_t type;
    bool found = false;
  } wanted{type};
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* out) {
        auto* wanted = static_cast<Wanted*>(out);
        if (mnl_attr_get_type(attr) == wanted->type) wanted->found = true;
        return static_cast<int>(MNL_CB_OK);
      },
      &wanted);
  return wanted.found;
}

int onTable(const nlmsghdr* nlh, void* data) {
  auto* table = static_cast<TableContents*>(data);
  if (stringAttribute(nlh, NFTA_TABLE_NAME) != table->name) return MNL_CB_OK;
  table->found = true;
  table->use = u32Attribute(nlh, NFTA_TABLE_USE).value_or(0);
  return MNL_CB_OK;
}

int onChain(const nlmsghdr* nlh, void* data) {
  auto* table = static_cast<TableContents*>(data);
  if (stringAttribute(nlh, NFTA_CHAIN_TABLE) != table->name) return MNL_CB_OK;
  ++table->chains;
  // A chain of someone's own (no hook) or a built-in one that drops is theirs to keep.
  const auto policy = u32Attribute(nlh, NFTA_CHAIN_POLICY);
  if (!hasAttribute(nlh, NFTA_CHAIN_HOOK) || policy != static_cast<std::uint32_t>(NF_ACCEPT)) {
    table->onlyAcceptingBaseChains = false;
  }
  return MNL_CB_OK;
}

int onRule(const nlmsghdr* nlh, void* data) {
  auto* table = static_cast<TableContents*>(data);
  if (stringAttribute(nlh, NFTA_RULE_TABLE) == table->name) ++table->rules;
  return MNL_CB_OK;
}

int onGeneration(const nlmsghdr* nlh, void* data) {
  static_cast<TableContents*>(data)->generation = u32Attribute(nlh, NFTA_GEN_ID).value_or(0);
  return MNL_CB_OK;
}

}  // namespace

NetfilterNetlink::NetfilterNetlink() {
  socket_ = mnl_socket_open(NETLINK_NETFILTER);
  if (socket_ == nullptr) {
    openFailure_ = Failure::fromErrno("cannot open a netfilter netlink socket");
    return;
  }
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    openFailure_ = Failure::fromErrno("cannot bind a netfilter netlink socket");
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return;
  }
  portId_ = mnl_socket_get_portid(socket_);
}

NetfilterNetlink::~NetfilterNetlink() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

std::optional<Failure> NetfilterNetlink::request(char* buffer, std::size_t size,
                                                 int (*onReply)(const nlmsghdr*, void*),
                                                 void* data) {
  if (socket_ == nullptr) return openFailure_;
  auto* nlh = reinterpret_cast<nlmsghdr*>(buffer);
  const std::uint32_t sequence = nlh->nlmsg_seq;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
    return Failure::fromErrno("cannot send to netfilter");
  }
  for (;;) {
    const auto n = mnl_socket_recvfrom(socket_, buffer, size);
    if (n < 0) return Failure::fromErrno("no answer from netfilter");
    const int ret =
        mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence, portId_, onReply, data);
    if (ret < 0) return Failure::fromErrno("netfilter refused the request");
    if (ret == MNL_CB_STOP) return std::nullopt;
  }
}

std::optional<Failure> NetfilterNetlink::createCounter(const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh = putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_NEW, NLM_F_CREATE | NLM_F_ACK,
                             AF_UNSPEC, ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  if (auto failure = request(buffer, sizeof(buffer))) {
    // An object left by a run that was killed is reused: its count restarts below.
    if (failure->error != EBUSY && failure->error != EEXIST) {
      failure->what = "cannot create the packet counter " + name;
      return failure;
    }
  }
  // Start from zero whatever the object held.
  nlh = putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_GET_CTRZERO, NLM_F_ACK, AF_UNSPEC,
                   ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  CounterReply reply;
  return request(buffer, sizeof(buffer), onCounter, &reply);
}

std::optional<Failure> NetfilterNetlink::deleteCounter(const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_DEL, NLM_F_ACK, AF_UNSPEC, ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  return request(buffer, sizeof(buffer));
}

std::optional<std::uint64_t> NetfilterNetlink::counterPackets(const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_GET, NLM_F_ACK, AF_UNSPEC, ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  CounterReply reply;
  if (request(buffer, sizeof(buffer), onCounter, &reply)) return std::nullopt;
  return reply.packets;
}

bool NetfilterNetlink::forgetConnection(const ConnectionEnds& ends) {
  bool forgot = false;
  // The entry's original direction is the first packet's: ours for an outgoing connection,
  // the peer's for one that came in.
  for (const bool outgoing : {true, false}) {
    alignas(nlmsghdr) char buffer[kBufferBytes];
    nlmsghdr* nlh = putRequest(buffer, NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_DELETE, NLM_F_ACK,
                               static_cast<std::uint8_t>(ends.family), ++sequence_);
    const auto& source = outgoing ? ends.localAddress : ends.remoteAddress;
    const auto& destination = outgoing ? ends.remoteAddress : ends.localAddress;
    nlattr* tuple = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    if (ends.family == AF_INET) {
      mnl_attr_put(nlh, CTA_IP_V4_SRC, 4, source.data());
      mnl_attr_put(nlh, CTA_IP_V4_DST, 4, destination.data());
    } else {
      mnl_attr_put(nlh, CTA_IP_V6_SRC, 16, source.data());
      mnl_attr_put(nlh, CTA_IP_V6_DST, 16, destination.data());
    }
    mnl_attr_nest_end(nlh, ip);
    nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, static_cast<std::uint8_t>(ends.protocol));
    if (ends.protocol == IPPROTO_ICMP || ends.protocol == IPPROTO_ICMPV6) {
      // An echo: only ours go out first, so the entry's original is our request.
      if (!outgoing) break;
      const bool v4 = ends.protocol == IPPROTO_ICMP;
      mnl_attr_put_u16(nlh, v4 ? CTA_PROTO_ICMP_ID : CTA_PROTO_ICMPV6_ID, htons(ends.localPort));
      mnl_attr_put_u8(nlh, v4 ? CTA_PROTO_ICMP_TYPE : CTA_PROTO_ICMPV6_TYPE, v4 ? 8 : 128);
      mnl_attr_put_u8(nlh, v4 ? CTA_PROTO_ICMP_CODE : CTA_PROTO_ICMPV6_CODE, 0);
    } else {
      mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(outgoing ? ends.localPort : ends.remotePort));
      mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(outgoing ? ends.remotePort : ends.localPort));
    }
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, tuple);
    forgot = !request(buffer, sizeof(buffer)).has_value() || forgot;
  }
  return forgot;
}

std::variant<std::size_t, Failure> NetfilterNetlink::clearConnectionMarks(std::uint32_t mask) {
  if (socket_ == nullptr) return *openFailure_;
  // First every marked entry's original direction (and zone), then one update each: the dump
  // must end before the socket carries other requests.
  struct Marked {
    std::uint8_t family;
    std::vector<char> tuple;  // the CTA_TUPLE_ORIG attribute as the kernel sent it
    std::vector<char> zone;
  };
  struct Dump {
    std::uint32_t mask;
    std::vector<Marked> marked;
  } dump{mask, {}};
  alignas(nlmsghdr) char buffer[32768];
  nlmsghdr* nlh = putRequest(buffer, NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_GET, NLM_F_DUMP,
                             AF_UNSPEC, ++sequence_);
  const std::uint32_t sequence = nlh->nlmsg_seq;
  if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) {
    return Failure::fromErrno("cannot list tracked connections");
  }
  for (;;) {
    const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    if (n < 0) return Failure::fromErrno("cannot list tracked connections");
    const int ret = mnl_cb_run(
        buffer, static_cast<std::size_t>(n), sequence, portId_,
        [](const nlmsghdr* entry, void* data) {
          auto* dump = static_cast<Dump*>(data);
          Marked marked{
              static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(entry))->nfgen_family, {}, {}};
          struct Seen {
            Marked* marked;
            std::uint32_t mark = 0;
          } seen{&marked};
          mnl_attr_parse(
              entry, sizeof(nfgenmsg),
              [](const nlattr* attr, void* out) {
                auto* seen = static_cast<Seen*>(out);
                const auto* bytes = reinterpret_cast<const char*>(attr);
                const std::size_t length = NLA_ALIGN(attr->nla_len);
                switch (mnl_attr_get_type(attr)) {
                  case CTA_MARK:
                    if (mnl_attr_get_payload_len(attr) >= 4) {
                      seen->mark = ntohl(mnl_attr_get_u32(attr));
                    }
                    break;
                  case CTA_TUPLE_ORIG:
                    seen->marked->tuple.assign(bytes, bytes + length);
                    break;
                  case CTA_ZONE:
                    seen->marked->zone.assign(bytes, bytes + length);
                    break;
                  default:
                    break;
                }
                return static_cast<int>(MNL_CB_OK);
              },
              &seen);
          const std::uint32_t mark = seen.mark;
          if ((mark & dump->mask) != 0 && !marked.tuple.empty()) {
            dump->marked.push_back(std::move(marked));
          }
          return static_cast<int>(MNL_CB_OK);
        },
        &dump);
    if (ret < 0) return Failure::fromErrno("cannot list tracked connections");
    if (ret == MNL_CB_STOP) break;
  }
  std::size_t cleared = 0;
  for (const auto& marked : dump.marked) {
    alignas(nlmsghdr) char update[kBufferBytes];
    nlh = putRequest(update, NFNL_SUBSYS_CTNETLINK, IPCTNL_MSG_CT_NEW, NLM_F_ACK, marked.family,
                     ++sequence_);
    for (const auto* attribute : {&marked.tuple, &marked.zone}) {
      if (attribute->empty() || nlh->nlmsg_len + attribute->size() + 64 > sizeof(update)) continue;
      std::memcpy(reinterpret_cast<char*>(nlh) + nlh->nlmsg_len, attribute->data(),
                  attribute->size());
      nlh->nlmsg_len += static_cast<std::uint32_t>(attribute->size());
    }
    // The kernel keeps the bits outside the mask: new = (old & ~mask) ^ 0.
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(0));
    mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
    if (!request(update, sizeof(update))) ++cleared;  // one gone meanwhile needs nothing
  }
  return cleared;
}

std::optional<bool> NetfilterNetlink::tableExists(std::uint8_t family, const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETTABLE, NLM_F_ACK, family, ++sequence_);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str());
  TableContents table{name};
  if (const auto failure = request(buffer, sizeof(buffer), onTable, &table)) {
    if (failure->error == ENOENT) return false;
    return std::nullopt;
  }
  return table.found;
}

std::variant<bool, Failure> NetfilterNetlink::deleteTableIfEmpty(std::uint8_t family,
                                                                 const std::string& name) {
  TableContents table{name};
  alignas(nlmsghdr) char buffer[32768];
  // The generation first: the deletion below is refused if anything changed after it.
  putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETGEN, NLM_F_ACK, AF_UNSPEC, ++sequence_);
  if (auto failure = request(buffer, sizeof(buffer), onGeneration, &table)) return *failure;
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETTABLE, NLM_F_ACK, family, ++sequence_);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str());
  if (auto failure = request(buffer, sizeof(buffer), onTable, &table)) {
    if (failure->error == ENOENT) return false;
    return *failure;
  }
  putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETCHAIN, NLM_F_DUMP, family, ++sequence_);
  if (auto failure = request(buffer, sizeof(buffer), onChain, &table)) return *failure;
  putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETRULE, NLM_F_DUMP, family, ++sequence_);
  if (auto failure = request(buffer, sizeof(buffer), onRule, &table)) return *failure;
  if (!table.found || table.rules != 0 || !table.onlyAcceptingBaseChains ||
      table.use != table.chains) {
    return false;
  }
  // One batch: begin (with the generation seen), delete, end. All under one sequence number,
  // so that whichever message the kernel answers for is this request's answer.
  const std::uint32_t sequence = ++sequence_;
  char* at = buffer;
  nlh = putRequest(at, 0, NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, sequence);
  nlh->nlmsg_type = NFNL_MSG_BATCH_BEGIN;
  static_cast<nfgenmsg*>(mnl_nlmsg_get_payload(nlh))->res_id = htons(NFNL_SUBSYS_NFTABLES);
  mnl_attr_put_u32(nlh, NFNL_BATCH_GENID, htonl(table.generation));
  at += NLMSG_ALIGN(nlh->nlmsg_len);
  nlh = putRequest(at, NFNL_SUBSYS_NFTABLES, NFT_MSG_DELTABLE, NLM_F_ACK, family, sequence);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str());
  at += NLMSG_ALIGN(nlh->nlmsg_len);
  nlh = putRequest(at, 0, NFNL_MSG_BATCH_END, 0, AF_UNSPEC, sequence);
  nlh->nlmsg_type = NFNL_MSG_BATCH_END;
  static_cast<nfgenmsg*>(mnl_nlmsg_get_payload(nlh))->res_id = htons(NFNL_SUBSYS_NFTABLES);
  at += NLMSG_ALIGN(nlh->nlmsg_len);
  if (mnl_socket_sendto(socket_, buffer, static_cast<std::size_t>(at - buffer)) < 0) {
    return Failure::fromErrno("cannot send to netfilter");
  }
  for (;;) {
    const auto n = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
    if (n < 0) return Failure::fromErrno("no answer from netfilter");
    const int ret =
        mnl_cb_run(buffer, static_cast<std::size_t>(n), sequence, portId_, nullptr, nullptr);
    if (ret < 0) {
      // Changed meanwhile: someone else uses the table now, so it stays.
      if (errno == ERESTART) return false;
      return Failure::fromErrno("netfilter refused to delete the table " + name);
    }
    if (ret == MNL_CB_STOP) return true;
  }
}

}  // namespace tey
