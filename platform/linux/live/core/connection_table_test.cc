/*
 * Drives the table through its public methods with made-up packets and times computed from one
 * starting point, so waits and expiries are checked without sleeping. The cases cover the data
 * windows, the watched connections, the wait for an owner from first packet to release, and the
 * memory of cut local ends.
 */
#include "platform/linux/live/core/connection_table.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace tey {
namespace {

using Clock = ConnectionTable::Clock;
using Look = ConnectionTable::Look;
constexpr std::uint32_t kWindowBytes = ConnectionTable::kWindowBytes;

// Only the port varies the ends, so packets made with the same port belong to one connection
// whatever their id; the id tells them apart once they are released.
QueuedPacket packetOn(std::uint16_t port, std::uint32_t id = 1) {
  QueuedPacket packet;
  packet.id = id;
  packet.headers.ends.family = AF_INET;
  packet.headers.ends.protocol = IPPROTO_TCP;
  packet.headers.ends.localPort = port;
  packet.headers.ends.remotePort = 443;
  packet.headers.transport = PacketHeaders::Transport::tcp;
  return packet;
}

TEST(ConnectionTable, EachWindowOfEachDirectionIsDecidedOnce) {
  ConnectionTable::Watched watched;
  struct Step {
    bool inbound;
    std::uint64_t payload;
    std::optional<std::uint64_t> decides;  // the window offset, when one opens
  };
  // The steps share one Watched, so their order matters. Outbound bytes stand at 131,072 after the
  // third step, 131,073 after the fifth and 524,289 after the jump, which puts the last byte in
  // window 4, at offset 524,288.
  const std::vector<Step> steps = {
      {false, 0, std::nullopt},                     // a bare ACK opens nothing
      {false, 100, 0},                              // the first bytes: window 0
      {false, kWindowBytes - 100, std::nullopt},    // fills window 0
      {true, 1, 0},                                 // the other direction counts alone
      {false, 1, kWindowBytes},                     // the first byte of window 1
      {false, 3 * kWindowBytes, std::nullopt},      // a jump over windows 2 and 3...
      {false, 1, 4 * std::uint64_t{kWindowBytes}},  // ...decides the window it ends in
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ConnectionTable::countPayload(watched, steps[i].inbound, steps[i].payload),
              steps[i].decides);
  }
}

TEST(ConnectionTable, WatchedConnectionsAreFoundForgottenAndSwept) {
  ConnectionTable table;
  table.watch(packetOn(1).key(), {});
  table.watch(packetOn(2).key(), {});
  table.watch(packetOn(3).key(), {});
  ASSERT_NE(table.watched(packetOn(2).key()), nullptr);
  table.forget(packetOn(2).key());
  EXPECT_EQ(table.watched(packetOn(2).key()), nullptr);
  // Port 2 is already gone, so sweeping port 3 must leave port 1 alone.
  table.forgetWhere(
      [](const ConnectionEnds& ends, ConnectionTable::Watched&) { return ends.localPort == 3; });
  EXPECT_EQ(table.watchedCount(), 1u);
  EXPECT_NE(table.watched(packetOn(1).key()), nullptr);
}

TEST(ConnectionTable, AConnectionWaitsForItsOwnerForABoundedTime) {
  ConnectionTable table;
  const auto start = Clock::now();
  table.startWaiting(packetOn(1, 10), start);
  EXPECT_TRUE(table.waiting(packetOn(1).key()));
  EXPECT_TRUE(table.addToWaiting(packetOn(1, 11)));
  EXPECT_FALSE(table.addToWaiting(packetOn(2, 12))) << "only a waiting connection gathers";
  EXPECT_EQ(table.nextLook(), start + ConnectionTable::kOwnerLookEvery);

  // The first look is due 10 ms after the start, not at once; at exactly 10 ms it counts as due.
  EXPECT_TRUE(table.dueLooks(start).empty());
  auto due = table.dueLooks(start + ConnectionTable::kOwnerLookEvery);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].second, Look::again);
  // Postponing from 100 ms puts the next look at 110 ms. By then the wait, still counted from the
  // start, has passed the 100 ms of patience, so the look is the last one.
  table.lookLater(due[0].first, start + ConnectionTable::kOwnerPatience);
  due = table.dueLooks(start + ConnectionTable::kOwnerPatience + ConnectionTable::kOwnerLookEvery);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].second, Look::last) << "the patience is spent";

  EXPECT_EQ(table.firstWaiting(packetOn(1).key()).id, 10u);
  // The packets come back in the order they arrived, and the connection leaves the table with
  // them, so no further look is scheduled.
  const auto packets = table.stopWaiting(packetOn(1).key());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].id, 10u);
  EXPECT_EQ(packets[1].id, 11u);
  EXPECT_FALSE(table.waiting(packetOn(1).key()));
  EXPECT_FALSE(table.nextLook().has_value());
}

TEST(ConnectionTable, WaitingIsBoundedAndEveryPacketIsReleased) {
  ConnectionTable table;
  const auto now = Clock::now();
  // Each round uses a new port and so a new connection. Counting from 1 leaves port one past the
  // last used, hence the minus one below.
  std::uint16_t port = 1;
  while (table.mayStartWaiting()) table.startWaiting(packetOn(port, port), now), ++port;
  EXPECT_EQ(port - 1, static_cast<int>(ConnectionTable::kMaxWaiting));
  EXPECT_EQ(table.releaseAll().size(), ConnectionTable::kMaxWaiting);
  EXPECT_TRUE(table.mayStartWaiting());
  // A second later every one of these looks would have been due, so an empty answer shows that the
  // waiting entries went along with their packets.
  EXPECT_TRUE(table.dueLooks(now + std::chrono::seconds(1)).empty());
}

// A cut socket's local end is remembered for a while, whatever the far end: its datagrams
// queued before the cut are not taken for a newcomer's.
TEST(ConnectionTable, RemembersACutLocalEndForAWhile) {
  ConnectionTable table;
  const auto now = Clock::now();
  const auto cut = packetOn(40000).key();
  table.cutLocalEnd(cut, now);
  auto elsewhere = cut;
  // Both the remote port and the remote address differ from the cut connection's, yet it must
  // still match, as only the local end is remembered.
  elsewhere.remotePort = 9999;
  elsewhere.remoteAddress[3] = 7;
  EXPECT_TRUE(table.cutLately(cut, now));
  EXPECT_TRUE(table.cutLately(elsewhere, now + std::chrono::seconds(1)));
  EXPECT_FALSE(table.cutLately(packetOn(40001).key(), now));
  auto udp = cut;
  udp.protocol = IPPROTO_UDP;
  EXPECT_FALSE(table.cutLately(udp, now)) << "another protocol's port";
  // A cut still counts at exactly ten seconds, so the check goes one second beyond. No later cut
  // has swept the entry out: its age alone makes the answer false.
  EXPECT_FALSE(table.cutLately(cut, now + ConnectionTable::kCutMemory + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tey
