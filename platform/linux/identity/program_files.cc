/*
 * Finds out what a program file is from its bytes, and which program a dynamic loader's command
 * line runs. elfBuildId works through a read callback, so it needs no file of its own;
 * programHeadOfFile supplies one over a descriptor and notes the ELF check in passing. The sizes
 * and offsets in a file are its own claims, so they are bounded or compared with what was read
 * before use. File reads here use pread, which leaves the descriptor's position alone.
 */
#include "platform/linux/identity/program_files.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tey {
namespace {

constexpr std::uint32_t kPtNote = 4;
constexpr std::uint32_t kNtGnuBuildId = 3;
constexpr std::size_t kMaxProgramHeaders = 256;
constexpr std::size_t kMaxNoteBytes = 64 * 1024;

// Puts the most significant byte first: with little set it walks from the last byte back. Bytes 34
// 12 (hex) give 0x1234 when little and 0x3412 otherwise. It checks no bounds; the caller must make
// sure that at + size lies within bytes.
std::uint64_t number(std::string_view bytes, std::size_t at, std::size_t size, bool little) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[at + (little ? size - 1 - i : i)]);
    value = value << 8 | byte;
  }
  return value;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// The build ID among the notes of one PT_NOTE segment.
std::optional<std::string> buildIdInNotes(std::string_view notes, bool little) {
  // A note is three 4-byte numbers (name size, content size, type), then the name and the content,
  // each padded to a multiple of 4. With a name of 4 bytes and an ID of 20, the content starts 16
  // bytes in and the next note 36 bytes in.
  std::size_t at = 0;
  const auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  while (at + 12 <= notes.size()) {
    const std::size_t nameSize = number(notes, at, 4, little);
    const std::size_t descSize = number(notes, at + 4, 4, little);
    const auto type = number(notes, at + 8, 4, little);
    const std::size_t name = at + 12;
    const std::size_t desc = name + aligned(nameSize);
    if (nameSize > notes.size() || descSize > notes.size() || desc + descSize > notes.size()) {
      return std::nullopt;
    }
    // Note types have meaning only together with the owner's name, so both are compared. The
    // name's size counts its closing NUL, hence 4 and the literal with a length.
    if (type == kNtGnuBuildId && nameSize == 4 &&
        notes.substr(name, 4) == std::string_view("GNU\0", 4) && descSize > 0) {
      return hex(notes.substr(desc, descSize));
    }
    at = desc + aligned(descSize);
  }
  return std::nullopt;
}

}  // namespace

bool looksLikeElf(std::string_view head) {
  // The mark is written as two literals because the hex escape would otherwise take the E as one
  // more digit. Byte 4 tells 32-bit (1) from 64-bit (2), byte 5 little-endian (1) from big-endian
  // (2).
  return head.size() >= 16 &&
         head.substr(0, 4) ==
             "\x7f"
             "ELF" &&
         (head[4] == 1 || head[4] == 2) && (head[5] == 1 || head[5] == 2);
}

std::optional<std::string> elfBuildId(const ReadAt& read) {
  // 64 bytes is the whole header of a 64-bit file; a 32-bit one has 52, so a shorter answer can
  // still do.
  const std::string header = read(0, 64);
  if (!looksLikeElf(header)) return std::nullopt;
  const bool wide = header[4] == 2;
  const bool little = header[5] == 1;
  if (header.size() < (wide ? 64u : 52u)) return std::nullopt;
  const std::uint64_t tableAt =
      wide ? number(header, 0x20, 8, little) : number(header, 0x1c, 4, little);
  const std::size_t entrySize = number(header, wide ? 0x36 : 0x2a, 2, little);
  const std::size_t entries = number(header, wide ? 0x38 : 0x2c, 2, little);
  // Entry sizes are 16-bit, so with at most 256 entries the table read below stays under 16 MB.
  // The lower bound on the entry size keeps the fields read from each entry inside it.
  if (entries == 0 || entries > kMaxProgramHeaders || entrySize < (wide ? 56u : 32u)) {
    return std::nullopt;
  }
  const std::string table = read(tableAt, entrySize * entries);
  if (table.size() < entrySize * entries) return std::nullopt;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string_view entry = std::string_view(table).substr(i * entrySize, entrySize);
    if (number(entry, 0, 4, little) != kPtNote) continue;
    const std::uint64_t offset =
        wide ? number(entry, 0x08, 8, little) : number(entry, 0x04, 4, little);
    const std::uint64_t size =
        wide ? number(entry, 0x20, 8, little) : number(entry, 0x10, 4, little);
    // Goes on to the next segment, as a file may have several with notes and the ID may be in
    // another.
    if (size == 0 || size > kMaxNoteBytes) continue;
    const std::string notes = read(offset, static_cast<std::size_t>(size));
    if (auto id = buildIdInNotes(notes, little)) return id;
  }
  return std::nullopt;
}

ProgramHead programHeadOfFile(int fd) {
  ProgramHead head;
  head.buildId = elfBuildId([fd, &head](std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n =
          ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
      // An end of file or an error leaves the bytes short; elfBuildId compares lengths before it
      // relies on them.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // The header is the read at offset 0, so a program without a build ID is still marked as ELF,
    // with no extra read.
    if (offset == 0) head.elf = looksLikeElf(bytes);
    return bytes;
  });
  return head;
}

std::optional<std::string> buildIdOfFile(int fd) { return programHeadOfFile(fd).buildId; }

std::optional<std::string> contentHashOfFile(int fd, std::uint64_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  std::array<char, 65536> buffer;
  off_t at = 0;
  bool failed = false;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    g_checksum_update(checksum, reinterpret_cast<const guchar*>(buffer.data()),
                      static_cast<gssize>(n));
    at += n;
  }
  std::optional<std::string> digest;
  // The string belongs to the checksum, so it is copied into digest before the checksum is freed.
  if (!failed) digest = g_checksum_get_string(checksum);
  g_checksum_free(checksum);
  return digest;
}

bool isDynamicLoader(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name.starts_with("ld-linux") || name.starts_with("ld-musl-") || name == "ld.so" ||
         name.starts_with("ld64.so");
}

std::optional<std::string> programOfLoaderCommandLine(const std::vector<std::string>& argv) {
  const auto at = programIndexOfLoaderCommandLine(argv);
  if (!at) return std::nullopt;
  return argv[*at];
}

std::optional<std::size_t> programIndexOfLoaderCommandLine(const std::vector<std::string>& argv) {
  static constexpr std::array<std::string_view, 6> kWithValue = {
      "--library-path",         "--preload",          "--argv0", "--audit",
      "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // What follows "--" is the program even if it starts with dashes itself.
    if (arg == "--") return i + 1 < argv.size() ? std::optional(i + 1) : std::nullopt;
    if (!arg.starts_with("--")) return i;
    if (std::find(kWithValue.begin(), kWithValue.end(), arg) != kWithValue.end()) {
      ++i;
    } else if (arg == "--list" || arg == "--verify" || arg == "--help" || arg == "--version" ||
               arg == "--list-tunables" || arg == "--list-diagnostics") {
      // With these the loader prints or checks something and runs no program.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tey
