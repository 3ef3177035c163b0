/*
 * Fixes which host texts count as local, with a table of texts and verdicts that has neighbours on
 * both sides of the private ranges. A second table covers the reading of one decimal byte. The
 * last two tests hold isLocalDestination to its costs: a very long chain of prefixes must not use
 * up the stack, and a lookup must not allocate.
 */
#include "destination/local_destination.h"

#include <gtest/gtest.h>

#include <string>

#include "common/testing/allocation_counter.h"

namespace tey {
namespace {

TEST(IsLocalDestination, RulesInOrder) {
  struct Case {
    std::string host;
    bool local;
  };
  // Several rows follow from matching text and not addresses. "0:0:0:0:0:0:0:1" is not shortened
  // to "::1", "::ffff:7f00:1" leaves "7f00:1", which is no dotted address, and "010" is decimal
  // ten. A zone suffix does no harm after "fe80:", where only the start counts, but spoils the
  // last piece of an IPv4 address. The literal in the last row is split because a hex escape would
  // otherwise take in the "0" that follows it.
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
  // "99999999999" would not fit an int, but it is refused at its third digit, when the value
  // reaches 999.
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
  // This makes 149796 prefixes, just under 1 MiB of text; one nested call for each would go that
  // deep.
  for (int i = 0; i < (1 << 20) / 7; ++i) host += "::ffff:";
  // Once every prefix is gone the rest is empty, which has no four pieces and so is not local.
  EXPECT_FALSE(isLocalDestination(host));
  EXPECT_TRUE(isLocalDestination(host + "10.0.0.1"));
}

TEST(IsLocalDestination, AllocatesNothing) {
  bool local = false;
  // The hosts are literals, which become views without a copy, so the count is that of the lookups
  // alone.
  const auto allocations = testing::countAllocations([&] {
    local = isLocalDestination("2001:db8:85a3::8a2e:370:7334") ||
            isLocalDestination("Some.Long.Host.Name.Example.com") ||
            isLocalDestination("::FFFF:93.184.216.34");
  });
  // This also shows that all three lookups ran, since || would have stopped at the first local
  // one.
  EXPECT_FALSE(local);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace tey
