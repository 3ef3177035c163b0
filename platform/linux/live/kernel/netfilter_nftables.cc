// nftables: whether a table is there, and deleting one that holds nothing anyone set.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/linux/live/kernel/netfilter_netlink.h"
#include "platform/linux/live/kernel/netfilter_request.h"

namespace tey {
namespace {

using netfilter::kBufferBytes;
using netfilter::putRequest;

// What a table holds, gathered from the kernel's answers.
struct TableContents {
  // The table looked for, set before any request; the callbacks compare each message against it.
  std::string name;
  bool found = false;
  std::uint32_t use = 0;     // chains, sets, objects and flowtables in it
  std::uint32_t chains = 0;  // chains of it seen
  // Starts true and is only ever lowered, so a table without chains passes.
  bool onlyAcceptingBaseChains = true;
  std::uint32_t rules = 0;
  // The ruleset generation in host order, read before the rest and handed back with the deletion.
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
        // Validation makes sure the text ends in a NUL inside the attribute before it is read as a
        // C string.
        if (mnl_attr_get_type(attr) == wanted->type &&
            mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
          wanted->value = mnl_attr_get_str(attr);
        }
        return static_cast<int>(MNL_CB_OK);
      },
      &wanted);
  return wanted.value;
}

// Empty when the attribute is absent or not four bytes long, so that callers can tell this from a
// value of 0; a value is converted to host order.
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

// For attributes where presence alone is the answer, such as the nested hook of a chain.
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
  // A chain reported without a policy compares unequal to NF_ACCEPT as well, so it also keeps the
  // table.
  if (!hasAttribute(nlh, NFTA_CHAIN_HOOK) || policy != static_cast<std::uint32_t>(NF_ACCEPT)) {
    table->onlyAcceptingBaseChains = false;
  }
  return MNL_CB_OK;
}

int onRule(const nlmsghdr* nlh, void* data) {
  auto* table = static_cast<TableContents*>(data);
  // The dump brings the rules of the family's other tables too; only this table's count.
  if (stringAttribute(nlh, NFTA_RULE_TABLE) == table->name) ++table->rules;
  return MNL_CB_OK;
}

int onGeneration(const nlmsghdr* nlh, void* data) {
  static_cast<TableContents*>(data)->generation = u32Attribute(nlh, NFTA_GEN_ID).value_or(0);
  return MNL_CB_OK;
}

}  // namespace

// ENOENT is a definite no; any other failure, a socket that never opened included, gives an empty
// answer. On success the table's message has passed through onTable before the ack ends the
// request.
std::optional<bool> NetfilterNetlink::tableExists(std::uint8_t family, const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETTABLE, NLM_F_ACK, family, ++sequence_);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str());
  TableContents table{name};
  if (const auto asked = request(buffer, sizeof(buffer), onTable, &table); !asked) {
    if (asked.failure().error == ENOENT) return false;
    return std::nullopt;
  }
  return table.found;
}

// Looks first (generation, table, chains, rules), then deletes on the condition that the
// generation still holds. False means the table was absent, in use or changed meanwhile; a Failure
// means the kernel could not be asked or refused for another reason.
Expected<bool> NetfilterNetlink::deleteTableIfEmpty(std::uint8_t family, const std::string& name) {
  TableContents table{name};
  alignas(nlmsghdr) char buffer[32768];
  // The generation first: the deletion below is refused if anything changed after it.
  putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETGEN, NLM_F_ACK, AF_UNSPEC, ++sequence_);
  if (auto asked = request(buffer, sizeof(buffer), onGeneration, &table); !asked) {
    return std::move(asked).takeFailure();
  }
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETTABLE, NLM_F_ACK, family, ++sequence_);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str());
  if (auto asked = request(buffer, sizeof(buffer), onTable, &table); !asked) {
    if (asked.failure().error == ENOENT) return false;
    return std::move(asked).takeFailure();
  }
  // Neither this dump nor the next names a table, so both list the whole family and the callbacks
  // pick out the entries of this one.
  putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETCHAIN, NLM_F_DUMP, family, ++sequence_);
  if (auto asked = request(buffer, sizeof(buffer), onChain, &table); !asked) {
    return std::move(asked).takeFailure();
  }
  putRequest(buffer, NFNL_SUBSYS_NFTABLES, NFT_MSG_GETRULE, NLM_F_DUMP, family, ++sequence_);
  if (auto asked = request(buffer, sizeof(buffer), onRule, &table); !asked) {
    return std::move(asked).takeFailure();
  }
  // use counts more than chains, so a difference reveals a set, object or flowtable. With INPUT,
  // FORWARD and OUTPUT alone both are 3 and the deletion goes on; one added set makes use 4
  // against 3 chains, and the table stays.
  if (!table.found || table.rules != 0 || !table.onlyAcceptingBaseChains ||
      table.use != table.chains) {
    return false;
  }
  // One batch: begin (with the generation seen), delete, end. All under one sequence number,
  // so that whichever message the kernel answers for is this request's answer.
  const std::uint32_t sequence = ++sequence_;
  // The three messages lie back to back in buffer, and at marks where the next one begins.
  char* at = buffer;
  nlh = putRequest(at, 0, NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, sequence);
  // Batch markers carry their bare message type, with no subsystem in it; res_id names the
  // subsystem the batch is for.
  nlh->nlmsg_type = NFNL_MSG_BATCH_BEGIN;
  static_cast<nfgenmsg*>(mnl_nlmsg_get_payload(nlh))->res_id = htons(NFNL_SUBSYS_NFTABLES);
  // Back to network order, since onGeneration converted it. This is what makes the kernel refuse
  // the batch when the ruleset has changed.
  mnl_attr_put_u32(nlh, NFNL_BATCH_GENID, htonl(table.generation));
  // Each netlink message must start on a 4-byte boundary, so the step is the aligned length.
  at += NLMSG_ALIGN(nlh->nlmsg_len);
  // Only the deletion asks for an ack, so a batch that succeeds gives the single answer that ends
  // the loop below.
  nlh = putRequest(at, NFNL_SUBSYS_NFTABLES, NFT_MSG_DELTABLE, NLM_F_ACK, family, sequence);
  mnl_attr_put_strz(nlh, NFTA_TABLE_NAME, name.c_str());
  at += NLMSG_ALIGN(nlh->nlmsg_len);
  nlh = putRequest(at, 0, NFNL_MSG_BATCH_END, 0, AF_UNSPEC, sequence);
  nlh->nlmsg_type = NFNL_MSG_BATCH_END;
  static_cast<nfgenmsg*>(mnl_nlmsg_get_payload(nlh))->res_id = htons(NFNL_SUBSYS_NFTABLES);
  at += NLMSG_ALIGN(nlh->nlmsg_len);
  // Sent directly because request() sends just the first message's length. socket_ is not null
  // here: without a socket the generation request would already have returned.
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
    // The ack of the deletion: the batch was accepted and the table is gone.
    if (ret == MNL_CB_STOP) return true;
  }
}

}  // namespace tey
