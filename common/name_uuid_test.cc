/*
 * Checks sha1 against known digests and nameUuid, through uuidText, against a known version 5
 * UUID. The hex helper writes lower case to match the digests, where uuidText writes upper case.
 */
#include "common/name_uuid.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

std::string hex(const Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

TEST(NameUuid, Sha1MatchesThePublishedVectors) {
  // A million bytes are exactly 15625 blocks, so nothing is left over and the tail block holds
  // padding and length alone.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: two tail blocks
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The label is the input's size, since the longest input would flood the log.
  for (const auto& c : cases) EXPECT_EQ(hex(sha1(c.input)), c.digest) << c.input.size();
}

TEST(NameUuid, Version5AsEveryImplementationMakesIt) {
  // uuid5(NAMESPACE_DNS, "python.org") in the standard libraries that have it.
  EXPECT_EQ(uuidText(nameUuid(kDnsNamespace, "python.org")),
            "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
  EXPECT_NE(nameUuid(kDnsNamespace, "a"), nameUuid(kDnsNamespace, "b"));
}

}  // namespace
}  // namespace tey
