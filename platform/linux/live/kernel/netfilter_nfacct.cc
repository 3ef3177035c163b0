// The extended accounting objects: the packet counters the firewall's rules count into.
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_acct.h>
#include <sys/socket.h>

#include "platform/linux/live/kernel/netfilter_netlink.h"
#include "platform/linux/live/kernel/netfilter_request.h"

namespace tey {
namespace {

using netfilter::kBufferBytes;
using netfilter::putRequest;

// Stays empty until a message brings a valid count, which keeps "no count" apart from a count of
// zero.
struct CounterReply {
  std::optional<std::uint64_t> packets;
};

int onCounter(const nlmsghdr* nlh, void* data) {
  auto* reply = static_cast<CounterReply*>(data);
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* out) {
        // The size is checked before eight bytes are read; the kernel sends the count big-endian.
        if (mnl_attr_get_type(attr) == NFACCT_PKTS && mnl_attr_validate(attr, MNL_TYPE_U64) >= 0) {
          static_cast<CounterReply*>(out)->packets = be64toh(mnl_attr_get_u64(attr));
        }
        return static_cast<int>(MNL_CB_OK);
      },
      reply);
  return MNL_CB_OK;
}

}  // namespace

// Takes two requests, create and then reset, and succeeds only when the reset does. An existing
// object of that name is no error.
Expected<void> NetfilterNetlink::createCounter(const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh = putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_NEW, NLM_F_CREATE | NLM_F_ACK,
                             AF_UNSPEC, ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  if (auto made = request(buffer, sizeof(buffer)); !made) {
    // An object left by a run that was killed is reused: its count restarts below.
    if (const int error = made.failure().error; error != EBUSY && error != EEXIST) {
      return Failure{"cannot create the packet counter " + name, error};
    }
  }
  // Start from zero whatever the object held.
  nlh = putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_GET_CTRZERO, NLM_F_ACK, AF_UNSPEC,
                   ++sequence_);
  // The create request and its answer used this same buffer, so the name has to be put in again.
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  // The reset also answers with the count held until then; it is read here and dropped.
  CounterReply reply;
  return request(buffer, sizeof(buffer), onCounter, &reply);
}

// The kernel refuses to delete an object that a rule still refers to, so the rules counting into
// it have to go first.
Expected<void> NetfilterNetlink::deleteCounter(const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_DEL, NLM_F_ACK, AF_UNSPEC, ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  return request(buffer, sizeof(buffer));
}

// Reads without resetting, so repeated calls see a running total since createCounter. Empty when
// the request failed as well as when the answer held no count.
std::optional<std::uint64_t> NetfilterNetlink::counterPackets(const std::string& name) {
  alignas(nlmsghdr) char buffer[kBufferBytes];
  nlmsghdr* nlh =
      putRequest(buffer, NFNL_SUBSYS_ACCT, NFNL_MSG_ACCT_GET, NLM_F_ACK, AF_UNSPEC, ++sequence_);
  mnl_attr_put_strz(nlh, NFACCT_NAME, name.c_str());
  CounterReply reply;
  if (!request(buffer, sizeof(buffer), onCounter, &reply)) return std::nullopt;
  return reply.packets;
}

}  // namespace tey
