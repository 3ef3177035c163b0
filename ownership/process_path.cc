/*
 * Turns an audit token, given as raw bytes or built from a pid, into a pid and an executable path
 * in well-formed UTF-8. Raw bytes are checked for size before they are copied into a token, and
 * the process layer then answers for the pid or the path. Both path lookups end in one shared step
 * that rejects non-positive answers, limits the length to the buffer and repairs the text. Nothing
 * is kept between calls, and a failed lookup leaves the caller's string as it was.
 */
#include "ownership/process_path.h"

#include <algorithm>
#include <cstring>

namespace tey {

AuditToken auditTokenForPid(std::int32_t pid) {
  AuditToken token;
  // Word 5 is where the simulated table looks for the pid. A negative pid survives the trip: -1 is
  // stored as 0xFFFFFFFF and casts back to -1.
  token.val[5] = static_cast<std::uint32_t>(pid);
  return token;
}

std::vector<std::uint8_t> auditTokenBytesForPid(std::int32_t pid) {
  const AuditToken token = auditTokenForPid(pid);
  std::vector<std::uint8_t> bytes(sizeof(token.val));
  std::memcpy(bytes.data(), token.val.data(), bytes.size());
  return bytes;
}

std::optional<AuditToken> auditTokenFromBytes(std::optional<std::span<const std::uint8_t>> token) {
  AuditToken record;
  // The size must match before the copy, because memcpy takes a fixed number of bytes whatever the
  // span holds.
  if (!token || token->size() != sizeof(record.val)) return std::nullopt;
  std::memcpy(record.val.data(), token->data(), sizeof(record.val));
  return record;
}

std::optional<std::int32_t> pidFromAuditToken(const ProcessLayer& processes,
                                              std::optional<std::span<const std::uint8_t>> token) {
  const auto record = auditTokenFromBytes(token);
  if (!record) return std::nullopt;
  return processes.auditTokenToPid(*record);
}

namespace {

// The answer r of a path call that wrote into buffer, as text.
bool takePath(int r, const char* buffer, std::string& out) {
  if (r <= 0) return false;
  // The reported length may exceed what the buffer holds: an answer of 5000 is cut to 4096, so the
  // view never reaches past the buffer.
  const auto n = std::min<std::uint32_t>(static_cast<std::uint32_t>(r), kPathBufferSize);
  out.clear();
  appendRepairedUtf8(std::string_view(buffer, n), out);
  return true;
}

}  // namespace

bool processPathInto(const ProcessLayer& processes, std::int32_t pid, std::string& out) {
  // Zeroed, so an answer that claims more bytes than the call wrote yields NULs instead of
  // leftover stack contents.
  char buffer[kPathBufferSize] = {};
  return takePath(processes.procPidPath(pid, buffer, kPathBufferSize), buffer, out);
}

bool processPathOfTokenInto(const ProcessLayer& processes, const AuditToken& token,
                            std::int32_t pid, std::string& out) {
  char buffer[kPathBufferSize] = {};
  return takePath(processes.procPidPathOfToken(token, pid, buffer, kPathBufferSize), buffer, out);
}

std::optional<std::string> processPath(const ProcessLayer& processes, std::int32_t pid) {
  std::string path;
  if (!processPathInto(processes, pid, path)) return std::nullopt;
  return path;
}

namespace {

// Length of the well-formed sequence at the front of bytes (Unicode table 3-7), or, when it is
// ill-formed, the negated length of its maximal subpart (at least one byte).
int sequenceLength(std::string_view bytes) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned lead = b(0);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the one-byte error, as do
  // stray continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte has a narrowed range: E0 80 would be overlong, ED A0 a surrogate, and
    // F4 90 beyond U+10FFFF. The loop widens the range again after that byte.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const unsigned c = b(static_cast<std::size_t>(i));
    // For E2 82 41 the check fails at i = 2 and gives -2: E2 82 becomes one replacement, and 41 is
    // read again as a character.
    if (c < low || c > high) return -i;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

void appendRepairedUtf8(std::string_view bytes, std::string& out) {
  // Paths are nearly always ASCII: find the first byte that is not, eight at a time.
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. The
    // bytewise loop below then finds the exact position and covers a tail shorter than eight.
    if (word & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  std::size_t start = 0;  // first byte not yet copied
  while (i < bytes.size()) {
    const int length = sequenceLength(bytes.substr(i));
    if (length > 0) {
      i += static_cast<std::size_t>(length);
      continue;
    }
    // Well-formed text is copied in runs: for 61 FF 62, the 61 is flushed here, U+FFFD follows,
    // and the 62 goes out with the final append.
    out.append(bytes.substr(start, i - start));
    out.append("\xEF\xBF\xBD");
    i += static_cast<std::size_t>(-length);
    start = i;
  }
  out.append(bytes.substr(start));
}

}  // namespace tey
