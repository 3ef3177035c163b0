/*
 * Checks the verdict batch and the reading of queue messages without a kernel queue, so no
 * privilege is needed. The batch's send callback collects the bytes, which parseVerdicts() decodes
 * again with the netlink libraries. In the other direction, queueMessage() wraps hand-made packet
 * bytes in a netlink message, and readQueueMessage() has to recover what was put in.
 */
#include "platform/linux/live/kernel/queue_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <netinet/in.h>

#include <vector>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace tey {
namespace {

// One verdict decoded back into host byte order; mark is empty when the message carried none.
struct SentVerdict {
  std::uint32_t id;
  int verdict;
  std::optional<std::uint32_t> mark;
};

// Walks the messages of one send as the kernel would, each starting at the aligned end of the one
// before.
std::vector<SentVerdict> parseVerdicts(const std::vector<char>& bytes) {
  std::vector<SentVerdict> out;
  auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  int left = static_cast<int>(bytes.size());
  while (mnl_nlmsg_ok(nlh, left)) {
    nlattr* attr[NFQA_MAX + 1] = {};
    EXPECT_GE(nfq_nlmsg_parse(nlh, attr), 0);
    EXPECT_NE(attr[NFQA_VERDICT_HDR], nullptr);
    // The expectation above does not stop the function, so this keeps a null header from being
    // read.
    if (attr[NFQA_VERDICT_HDR] == nullptr) break;
    const auto* header =
        static_cast<const nfqnl_msg_verdict_hdr*>(mnl_attr_get_payload(attr[NFQA_VERDICT_HDR]));
    SentVerdict verdict{ntohl(header->id), static_cast<int>(ntohl(header->verdict)), {}};
    if (attr[NFQA_MARK]) verdict.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    out.push_back(verdict);
    // This also lowers left by the aligned length, so left ends at 0 only if the messages fill the
    // send exactly.
    nlh = mnl_nlmsg_next(nlh, &left);
  }
  EXPECT_EQ(left, 0) << "no bytes beyond the last whole message";
  return out;
}

TEST(VerdictBatch, SendsEveryVerdictInOrderInPiecesNetlinkTakes) {
  std::vector<std::vector<char>> sends;
  VerdictBatch batch(
      7, [&](const char* bytes, std::size_t size) { sends.emplace_back(bytes, bytes + size); });
  // Enough to need a second send: 666 verdicts of 40 bytes and 1334 of 32 make 69328 bytes, over
  // the limit of 60000.
  constexpr std::uint32_t kCount = 2000;
  for (std::uint32_t id = 1; id <= kCount; ++id) {
    if (id % 3 == 0) {
      // Ids stay below the mark's upper bits, so each mark is different and one put on the wrong
      // packet shows.
      batch.add(id, NF_REPEAT, 0x00300000u | id);
    } else {
      batch.add(id, id % 3 == 1 ? NF_ACCEPT : NF_DROP, std::nullopt);
    }
  }
  EXPECT_FALSE(batch.empty());
  batch.flush();
  EXPECT_TRUE(batch.empty());
  batch.flush();  // nothing more to send

  ASSERT_GT(sends.size(), 1u) << "a large batch goes in several sends";
  // Counts on across the sends, so a verdict lost, doubled or reordered where the batch was split
  // is caught too.
  std::uint32_t expected = 1;
  for (const auto& send : sends) {
    EXPECT_LE(send.size(), 60000u);
    for (const auto& verdict : parseVerdicts(send)) {
      EXPECT_EQ(verdict.id, expected);
      if (expected % 3 == 0) {
        EXPECT_EQ(verdict.verdict, NF_REPEAT);
        EXPECT_EQ(verdict.mark, 0x00300000u | expected);
      } else {
        EXPECT_EQ(verdict.verdict, expected % 3 == 1 ? NF_ACCEPT : NF_DROP);
        EXPECT_FALSE(verdict.mark.has_value());
      }
      ++expected;
    }
  }
  // The count ends one past the last id, 2001, only if every verdict arrived.
  EXPECT_EQ(expected, kCount + 1);
}

// A queue message as the kernel writes it, around the packet bytes given.
std::vector<char> queueMessage(const std::vector<std::uint8_t>& payload, std::uint8_t hook,
                               std::uint32_t mark, std::uint32_t capLen) {
  // Must hold the headers, the attributes and the payload, as the put calls do not check for room;
  // it is cut to the real length at the end.
  std::vector<char> buffer(4096);
  nlmsghdr* nlh = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_PACKET, 3);
  nfqnl_msg_packet_hdr header{};
  header.packet_id = htonl(42);
  header.hw_protocol = htons(0x0800);
  header.hook = hook;
  mnl_attr_put(nlh, NFQA_PACKET_HDR, sizeof(header), &header);
  // A mark or capLen of 0 leaves its attribute out, as does an empty payload, so the tests can
  // also cover missing attributes.
  if (mark) mnl_attr_put_u32(nlh, NFQA_MARK, htonl(mark));
  mnl_attr_put_u32(nlh, hook == NF_INET_LOCAL_IN ? NFQA_IFINDEX_INDEV : NFQA_IFINDEX_OUTDEV,
                   htonl(5));
  if (capLen) mnl_attr_put_u32(nlh, NFQA_CAP_LEN, htonl(capLen));
  if (!payload.empty()) mnl_attr_put(nlh, NFQA_PAYLOAD, payload.size(), payload.data());
  buffer.resize(nlh->nlmsg_len);
  return buffer;
}

// The smallest such packet: 20 bytes of IPv4 header and 20 of TCP, with no data. The checksums
// stay zero.
std::vector<std::uint8_t> ipv4TcpSyn() {
  std::vector<std::uint8_t> bytes(40, 0);
  // Version 4 and a header of five 32-bit words, 20 bytes.
  bytes[0] = 0x45;
  // The low byte of the total length, which is the 40 bytes built here.
  bytes[3] = 40;
  bytes[8] = 64;
  bytes[9] = IPPROTO_TCP;
  const std::uint8_t source[] = {198, 18, 0, 2}, destination[] = {198, 18, 0, 1};
  std::copy(source, source + 4, bytes.begin() + 12);
  std::copy(destination, destination + 4, bytes.begin() + 16);
  bytes[20] = 0xa0;  // port 41000
  bytes[21] = 0x28;
  bytes[22] = 0x1f;  // port 8080
  bytes[23] = 0x90;
  bytes[32] = 0x50;  // header length 20
  bytes[33] = 0x02;  // SYN
  return bytes;
}

TEST(QueueMessage, ReadsThePacketItsHookMarkAndInterface) {
  const auto bytes = queueMessage(ipv4TcpSyn(), NF_INET_LOCAL_OUT, 0x00100007, 0);
  const auto message = readQueueMessage(reinterpret_cast<const nlmsghdr*>(bytes.data()));
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->readable);
  const auto& packet = message->packet;
  EXPECT_EQ(packet.id, 42u);
  EXPECT_FALSE(packet.inbound);
  EXPECT_EQ(packet.mark, 0x00100007u);
  EXPECT_EQ(packet.ifindex, 5u);
  EXPECT_EQ(packet.headers.transport, PacketHeaders::Transport::tcp);
  EXPECT_TRUE(packet.headers.opensConnection);
  // The packet is outbound, so its source port is the local one.
  EXPECT_EQ(packet.key().localPort, 41000);
  EXPECT_EQ(packet.key().remotePort, 8080);
}

TEST(QueueMessage, TheWholeLengthComesFromTheCaptureLength) {
  auto syn = ipv4TcpSyn();
  syn[33] = 0x10;  // ACK: data
  // Only 40 bytes are in the message, while the capture length says the packet had 1040.
  const auto bytes = queueMessage(syn, NF_INET_LOCAL_IN, 0, 1040);
  const auto message = readQueueMessage(reinterpret_cast<const nlmsghdr*>(bytes.data()));
  ASSERT_TRUE(message && message->readable);
  EXPECT_TRUE(message->packet.inbound);
  EXPECT_EQ(message->packet.headers.payload, 1000u) << "1040 bytes less 40 of headers";
}

TEST(QueueMessage, WhatIsNotAPacketOrNotIpIsToldApart) {
  const auto noPayload = queueMessage({}, NF_INET_LOCAL_OUT, 0, 0);
  EXPECT_FALSE(readQueueMessage(reinterpret_cast<const nlmsghdr*>(noPayload.data())));
  // The first byte's upper half is the IP version; 0x5f gives 5, which is neither IPv4 nor IPv6.
  const auto notIp = queueMessage(std::vector<std::uint8_t>(40, 0x5f), NF_INET_LOCAL_OUT, 0, 0);
  const auto message = readQueueMessage(reinterpret_cast<const nlmsghdr*>(notIp.data()));
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->readable) << "it passes undecided; its id is still there to answer";
  EXPECT_EQ(message->packet.id, 42u);
}

}  // namespace
}  // namespace tey
