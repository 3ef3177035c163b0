// How each part of NetfilterNetlink writes its requests: the netfilter header every message
// starts with. For the parts' files alone.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstddef>
#include <cstdint>

namespace tey::netfilter {

constexpr std::size_t kBufferBytes = 8192;

inline nlmsghdr* putRequest(char* buffer, std::uint16_t subsystem, std::uint16_t message,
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

}  // namespace tey::netfilter
