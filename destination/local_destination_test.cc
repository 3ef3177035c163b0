/*
 * Pins down which hosts count as local, given as text or as raw address bytes. Tables of chosen
 * cases fix the expected answers; sweeps and seeded random addresses then require the byte form to
 * agree with the text form on what inet_ntop writes. A change to the text rules must therefore be
 * matched in the byte form. Further tests hold the text form to bounded stack use and both forms
 * to no allocation.
 */
#include "destination/local_destination.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "common/testing/allocation_counter.h"

namespace tey {
namespace {

TEST(IsLocalDestination, RulesInOrder) {
  struct Case {
    std::string host;
    bool local;
  };
  // The spelling decides, not the address meant: "0:0:0:0:0:0:0:1" is not "::1", so it is not
  // local. "fdic.gov" starts with "fd" but has no colon, so it falls through to the IPv4 test.
  // "::ffff:7f00:1" loses its prefix and leaves "7f00:1", which is not four decimal pieces. Empty
  // pieces are skipped, so "10..0.0.1" passes, while "10.0.0.1.5" fails on its fifth number. The
  // last literal is split because the hex escape would otherwise swallow the "0" after it.
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"localhost.", false},
      {"sub.localhost", false},
      {"::1", true},
      {"::", true},
      {"0:0:0:0:0:0:0:1", false},
      {"::2", false},
      {"fe80::1", true},
      {"FE80::1", true},
      {"fe80::1%en0", true},
      {"fe90::1", false},
      {"fe80", false},
      {"fd00::1", true},
      {"FD12:3456::1", true},
      {"fc00::1", true},
      {"fdic.gov", false},
      {"fd", false},
      {"fc", false},
      {"::ffff:10.0.0.1", true},
      {"::FFFF:192.168.1.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:7f00:1", false},
      {"::ffff:", false},
      {"::ffff:::ffff:10.0.0.1", true},
      {"::ffff:::1", true},
      {"::ffff:::ffff:::1", true},
      {"::ffff:localhost", true},
      {"::ffff:fe80::1", true},
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"10.1.2.3", true},
      {"9.255.255.255", false},
      {"11.0.0.0", false},
      {"126.0.0.1", false},
      {"128.0.0.1", false},
      {"172.15.0.1", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"171.16.0.1", false},
      {"173.16.0.1", false},
      {"192.168.0.1", true},
      {"192.167.0.1", false},
      {"192.169.0.1", false},
      {"191.168.0.1", false},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"169.255.1.1", false},
      {"168.254.1.1", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"8.8.8.8", false},
      {"example.com", false},
      {"1.2.3", false},
      {"10.0.0.1.5", false},
      {"256.1.1.1", false},
      {"10.0.0.256", false},
      {"10.0.0.255", true},
      {"+1.2.3.4", false},
      {"+10.0.0.1", true},
      {"01.2.3.4", false},
      {"010.0.0.1", true},
      {"10.-0.0.1", true},
      {"10.0.0.-1", false},
      {"10.0.0.1.", true},
      {"10..0.0.1", true},
      {"10.0.1", false},
      {" 10.0.0.1", false},
      {"10.0.0.1:80", false},
      {"169.254.1.1%en0", false},
      {"", false},
      {"\xEF\xBC\x91"
       "0.0.0.1",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isLocalDestination(c.host), c.local) << "'" << c.host << "'";
}

TEST(ParseDecimalByte, SignsDigitsAndRange) {
  struct Case {
    const char* piece;
    std::optional<int> value;
  };
  // Leading zeros do not mean octal: "010" is 10. Only one sign is taken off, so the "-" in "+-1"
  // is met as a non-digit. "-0" stays 0, while "-1" falls below the range. The range is checked
  // after each digit, so "99999999999" stops at 999, before an int could overflow.
  const Case cases[] = {
      {"", std::nullopt},
      {"0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"0255", 255},
      {"010", 10},
      {"+7", 7},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-0", 0},
      {"-000", 0},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {"1 ", std::nullopt},
      {"a", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseDecimalByte(c.piece);
    EXPECT_EQ(parsed ? std::optional<int>(*parsed) : std::nullopt, c.value) << c.piece;
  }
}

TEST(IsLocalDestination, LongChainOfMappedPrefixesNeedsNoStack) {
  std::string host;
  for (int i = 0; i < (1 << 20) / 7; ++i) host += "::ffff:";
  EXPECT_FALSE(isLocalDestination(host));
  EXPECT_TRUE(isLocalDestination(host + "10.0.0.1"));
}

TEST(IsLocalDestination, AllocatesNothing) {
  bool local = false;
  const auto allocations = testing::countAllocations([&] {
    // A local host would end the || chain and leave the later calls uncounted. The EXPECT_FALSE
    // below confirms that all three ran.
    local = isLocalDestination("2001:db8:85a3::8a2e:370:7334") ||
            isLocalDestination("Some.Long.Host.Name.Example.com") ||
            isLocalDestination("::FFFF:93.184.216.34");
  });
  EXPECT_FALSE(local);
  EXPECT_EQ(allocations, 0u);
  const std::array<std::uint8_t, 16> address = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(testing::countAllocations([&] { isLocalDestination(AddressFamily::ipv6, address); }),
            0u);
}

// The bytes give the answer the text gives for them, as the system's inet_ntop writes them, down
// to the text rules' odd corners (a short first group "fc:", "::ffff:" before groups that are no
// IPv4 address, fe80 but no other link-local group).
TEST(IsLocalDestination, BytesAnswerAsTheirTextDoes) {
  using V6 = std::array<std::uint8_t, 16>;
  const auto text = [](AddressFamily family, std::span<const std::uint8_t> bytes) {
    char buffer[INET6_ADDRSTRLEN] = {};
    EXPECT_NE(::inet_ntop(family == AddressFamily::ipv4 ? AF_INET : AF_INET6, bytes.data(), buffer,
                          sizeof buffer),
              nullptr);
    return std::string(buffer);
  };
  // The answers turn on how the groups are printed. A first group of 0x00fc is written "fc", so
  // fc::1 meets the "fc" rule. In 0:0:1:: the later run of five zero groups beats the leading two
  // and takes the "::". In a bare ::ffff no colon follows, so it is not the mapped prefix.
  const struct {
    V6 bytes;
    bool local;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},              // ::1
      {{}, true},                                                            // ::
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, false},             // ::2
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},             // 1::1
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},        // fe80::1
      {{0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},       // febf::1
      {{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},           // fc00::1
      {{0xfd, 0xff, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},        // fdff:1::1
      {{0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},          // fe00::1
      {{0, 0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},           // fc::1
      {{0x0f, 0xd0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},        // fd0:1::1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, true},       // ::ffff:10.0.0.1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, true},      // ::ffff:127.0.0.1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8}, false},       // ::ffff:8.8.8.8
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, false},            // ::10.0.0.1
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xfe, 0x80, 0, 1, 0, 2}, true},  // ::ffff:fe80:1:2
      {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}, false},       // ::ffff:0:0:0
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, false},       // ::ffff
      {{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},             // 0:0:1::
      {{0, 0, 0, 0, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},       // ::fe80:0:0:0:0:1
  };
  for (const auto& c : cases) {
    const std::string written = text(AddressFamily::ipv6, c.bytes);
    EXPECT_EQ(isLocalDestination(AddressFamily::ipv6, c.bytes), c.local) << written;
    EXPECT_EQ(isLocalDestination(written), c.local) << written;
  }

  // Every first group, and addresses made of the groups the rules look for, in every place.
  std::mt19937 random(20270103);
  // Zero fills three of the eleven slots, so the runs that decide where "::" goes come up often.
  // 0xfd and 0xfdf print without leading zeros and so begin with "fd".
  const std::uint16_t groups[] = {0, 0, 0, 1, 0xffff, 0xfe80, 0xfc00, 0xfd, 0xfdf, 0x7f00, 0xabcd};
  // A failed ASSERT_EQ returns from this lambda only, so the loops go on and report each further
  // mismatch.
  const auto check = [&](const V6& bytes) {
    ASSERT_EQ(isLocalDestination(AddressFamily::ipv6, bytes),
              isLocalDestination(text(AddressFamily::ipv6, bytes)))
        << text(AddressFamily::ipv6, bytes);
  };
  for (std::uint32_t first = 0; first <= 0xffff; ++first) {
    V6 bytes{};
    bytes[0] = static_cast<std::uint8_t>(first >> 8);
    bytes[1] = static_cast<std::uint8_t>(first);
    bytes[15] = static_cast<std::uint8_t>(random());
    check(bytes);
  }
  for (int i = 0; i < 200000; ++i) {
    V6 bytes{};
    for (int g = 0; g < 8; ++g) {
      const std::uint16_t group = groups[random() % std::size(groups)];
      bytes[2 * g] = static_cast<std::uint8_t>(group >> 8);
      bytes[2 * g + 1] = static_cast<std::uint8_t>(group);
    }
    // A quarter of the addresses get random last four bytes, and half of those a first byte the
    // IPv4 rules look for. This has to follow the group loop, which would overwrite it.
    if (random() % 4 == 0) {
      for (int b = 12; b < 16; ++b) bytes[b] = static_cast<std::uint8_t>(random());
      if (random() % 2) bytes[12] = std::array<std::uint8_t, 4>{10, 127, 172, 192}[random() % 4];
    }
    check(bytes);
  }
  // The IPv4 rules read only the first two bytes, so every value of those is tried and the other
  // two are random.
  for (std::uint32_t top = 0; top <= 0xffff; ++top) {
    const std::array<std::uint8_t, 4> bytes = {
        static_cast<std::uint8_t>(top >> 8), static_cast<std::uint8_t>(top),
        static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())};
    ASSERT_EQ(isLocalDestination(AddressFamily::ipv4, bytes),
              isLocalDestination(text(AddressFamily::ipv4, bytes)))
        << text(AddressFamily::ipv4, bytes);
  }
  // Bytes of no address's length are nothing local.
  const std::uint8_t five[] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(isLocalDestination(AddressFamily::ipv4, five));
  EXPECT_FALSE(isLocalDestination(AddressFamily::ipv6, std::span<const std::uint8_t>(five, 4)));
}

}  // namespace
}  // namespace tey
