/*
 * Computes SHA-1 and builds name-based UUIDs from it. nameUuid hashes the namespace bytes followed
 * by the name, keeps the first 16 of the 20 digest bytes and overwrites the version and variant
 * bits; uuidText only formats the result. sha1 feeds whole blocks to sha1Block, then one or two
 * padded ones, with the five state words carried from block to block.
 */
#include "common/name_uuid.h"

#include <cstring>

namespace tey {

namespace {

// bits must be 1 to 31: a shift by 32 is undefined for this type.
std::uint32_t rotate(std::uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

void sha1Block(std::uint32_t state[5], const std::uint8_t block[64]) {
  std::uint32_t w[80];
  // Words are read big-endian whatever the host's byte order.
  for (int i = 0; i < 16; ++i) {
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 80; ++i) w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const std::uint32_t next = rotate(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotate(b, 30);
    b = a;
    a = next;
  }
  // Adding to the old state, rather than replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

Sha1Digest sha1(std::string_view bytes) {
  std::uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left >= 64) {
    sha1Block(state, data);
    data += 64;
    left -= 64;
  }
  // The last bytes, a one bit, zeros, and the length in bits: one block or two.
  std::uint8_t tail[128] = {};
  std::memcpy(tail, data, left);
  tail[left] = 0x80;
  // The 0x80 byte and the 8 length bytes need 9 bytes: 55 left over still fit one block, 56 take
  // two.
  const std::size_t blocks = left + 9 > 64 ? 2 : 1;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Writes the length backwards from the end of the last block, which makes it big-endian.
  for (int i = 0; i < 8; ++i)
    tail[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t i = 0; i < blocks; ++i) sha1Block(state, tail + 64 * i);
  Sha1Digest digest;
  for (int i = 0; i < 20; ++i)
    digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

Uuid nameUuid(const Uuid& space, std::string_view name) {
  // The namespace goes in as its 16 raw bytes, not as its text form.
  std::string input(reinterpret_cast<const char*>(space.data()), space.size());
  input += name;
  const auto digest = sha1(input);
  Uuid uuid;
  std::memcpy(uuid.data(), digest.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x50);  // version 5
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // the RFC's variant
  return uuid;
}

std::string uuidText(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0x0f];
  }
  return text;
}

}  // namespace tey
