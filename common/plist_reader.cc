#include "common/plist_reader.h"

#include <fcntl.h>
#ifndef TEY_WITHOUT_LIBPLIST
#include <plist/plist.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace tey {
namespace {

#ifndef TEY_WITHOUT_LIBPLIST
// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr double kPlistEpochIn1970 = 978307200.0;

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct CharFree {
  void operator()(void* p) const { std::free(p); }
};

std::optional<PlistValue> convert(plist_t node, int depth);

std::optional<PlistValue> convertDictionary(plist_t node, int depth) {
  PlistDictionary dictionary;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  if (iter == nullptr) return std::nullopt;
  std::unique_ptr<void, CharFree> iterOwner(iter, CharFree{});
  for (;;) {
    // The key is looked at through its node: the library aborts when asked for the key text of
    // a node that is not a key, which a hostile binary file can make.
    plist_t item = nullptr;
    plist_dict_next_item(node, iter, nullptr, &item);
    if (item == nullptr) break;
    plist_t keyNode = plist_dict_item_get_key(item);
    if (keyNode == nullptr || plist_get_node_type(keyNode) != PLIST_KEY) return std::nullopt;
    char* rawKey = nullptr;
    plist_get_key_val(keyNode, &rawKey);
    std::unique_ptr<char, CharFree> key(rawKey);
    if (!key) return std::nullopt;
    auto value = convert(item, depth + 1);
    if (!value) return std::nullopt;
    dictionary.entries.emplace_back(std::string(key.get()), std::move(*value));
  }
  return PlistValue(std::move(dictionary));
}

std::optional<PlistValue> convert(plist_t node, int depth) {
  if (depth > kMaxPlistDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT:
      return convertDictionary(node, depth);
    case PLIST_ARRAY: {
      PlistArray array;
      const uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto value = convert(plist_array_get_item(node, i), depth + 1);
        if (!value) return std::nullopt;
        array.push_back(std::move(*value));
      }
      return PlistValue(std::move(array));
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return PlistValue(std::string(text ? text : "", text ? length : 0));
    }
    case PLIST_UINT: {
      // The library keeps every integer as 64 unsigned bits; a negative integer is its two's
      // complement, so the bits are read back as signed. Integers above 2^63-1 cannot be told
      // apart from negative ones and read as negative.
      uint64_t bits = 0;
      plist_get_uint_val(node, &bits);
      return PlistValue(static_cast<std::int64_t>(bits));
    }
    case PLIST_REAL: {
      double real = 0;
      plist_get_real_val(node, &real);
      return PlistValue(real);
    }
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return PlistValue(flag != 0);
    }
    case PLIST_DATE: {
      int32_t seconds = 0;
      int32_t micros = 0;
      plist_get_date_val(node, &seconds, &micros);
      return PlistValue(PlistDate{kPlistEpochIn1970 + seconds + micros / 1e6});
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      PlistData data;
      if (bytes != nullptr) data.bytes.assign(bytes, bytes + length);
      return PlistValue(std::move(data));
    }
    default:
      // Keys outside dictionaries, UIDs: not part of any document we read.
      return std::nullopt;
  }
}

#endif  // TEY_WITHOUT_LIBPLIST

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The XML document without a byte-order mark and leading blanks, which the library refuses.
std::optional<std::string_view> xmlDocument(std::string_view bytes) {
  if (startsWith(bytes, "\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto first = bytes.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  bytes.remove_prefix(first);
  if (startsWith(bytes, "<?xml") || startsWith(bytes, "<!DOCTYPE plist") ||
      startsWith(bytes, "<plist")) {
    return bytes;
  }
  return std::nullopt;
}

// The binary reader also descends once per level, and object references may share or loop;
// and it aborts the process on a dictionary key holding a zero character. Walk the object
// graph without recursion and refuse loops, trees taller than the limit and such keys.
bool binaryStructureSafe(std::string_view bytes, int limit) {
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto readBig = [&](std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data[at + i];
    return v;
  };
  const std::size_t trailer = bytes.size() - kTrailer;
  const std::size_t offsetSize = data[trailer + 6];
  const std::size_t refSize = data[trailer + 7];
  const std::uint64_t count = readBig(trailer + 8, 8);
  const std::uint64_t top = readBig(trailer + 16, 8);
  const std::uint64_t table = readBig(trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) return false;
  if (count == 0 || top >= count || table < kHeader || table > trailer) return false;
  if (count > (trailer - table) / offsetSize) return false;

  // For a container object: where its references start and how many there are.
  struct Refs {
    std::size_t first = 0;
    std::uint64_t n = 0;
    std::uint64_t keys = 0;  // a dictionary's first references are its keys
  };
  // Where an object's contents start and how many units it has, past its marker.
  const auto countOf = [&](std::size_t at, std::uint64_t& n, std::size_t& next) -> bool {
    n = data[at] & 0xF;
    next = at + 1;
    if (n != 0xF) return true;
    if (next >= table || (data[next] >> 4) != 0x1) return false;
    const std::size_t width = std::size_t{1} << (data[next] & 0xF);
    if (width > 8 || next + 1 + width > table) return false;
    n = readBig(next + 1, width);
    next += 1 + width;
    return true;
  };
  // A key must be ASCII or UTF-16 text without a zero character.
  const auto keyIsSafe = [&](std::uint64_t object) -> bool {
    const std::uint64_t at = readBig(table + object * offsetSize, offsetSize);
    if (at < kHeader || at >= table) return false;
    const unsigned type = data[at] >> 4;
    if (type != 0x5 && type != 0x6) return false;
    std::uint64_t n = 0;
    std::size_t next = 0;
    if (!countOf(at, n, next)) return false;
    const std::uint64_t unit = type == 0x6 ? 2 : 1;
    if (n > (table - next) / unit) return false;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (data[next + i * unit] == 0 && (unit == 1 || data[next + i * unit + 1] == 0)) return false;
    }
    return true;
  };
  const auto refsOf = [&](std::uint64_t object, Refs& refs) -> bool {
    const std::uint64_t at = readBig(table + object * offsetSize, offsetSize);
    if (at < kHeader || at >= table) return false;
    const unsigned marker = data[at];
    const unsigned type = marker >> 4;
    refs = {};
    if (type != 0xA && type != 0xC && type != 0xD) return true;
    std::uint64_t n = 0;
    std::size_t next = 0;
    if (!countOf(at, n, next)) return false;
    if (type == 0xD) n *= 2;
    if (n > (table - next) / refSize) return false;
    refs = {next, n, type == 0xD ? n / 2 : 0};
    return true;
  };

  // height: containers on the longest path down from an object, itself included.
  enum : unsigned char { kUnseen, kOpen, kDone };
  std::vector<unsigned char> state(count, kUnseen);
  std::vector<int> height(count, 0);
  struct Frame {
    std::uint64_t object;
    Refs refs;
    std::uint64_t nextChild = 0;
    int tallestChild = 0;
  };
  std::vector<Frame> stack;
  Refs refs;
  if (!refsOf(top, refs)) return false;
  stack.push_back({top, refs});
  state[top] = kOpen;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.nextChild == frame.refs.n) {
      const int done = frame.tallestChild + 1;
      state[frame.object] = kDone;
      height[frame.object] = done;
      stack.pop_back();
      if (!stack.empty()) stack.back().tallestChild = std::max(stack.back().tallestChild, done);
      continue;
    }
    const std::uint64_t child = readBig(frame.refs.first + frame.nextChild * refSize, refSize);
    const bool isKey = frame.nextChild < frame.refs.keys;
    ++frame.nextChild;
    if (child >= count || state[child] == kOpen) return false;  // dangling or a loop
    if (isKey && !keyIsSafe(child)) return false;
    if (state[child] == kDone) {
      if (static_cast<int>(stack.size()) + height[child] > limit) return false;
      frame.tallestChild = std::max(frame.tallestChild, height[child]);
      continue;
    }
    if (!refsOf(child, refs)) return false;
    if (refs.n == 0) {
      state[child] = kDone;
      height[child] = 0;
      continue;
    }
    if (static_cast<int>(stack.size()) >= limit) return false;
    state[child] = kOpen;
    stack.push_back({child, refs});
  }
  return true;
}

}  // namespace

Expected<PlistValue> parsePropertyListWithReason(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return Failure{"is too large", 0};
  if (startsWith(bytes, "bplist00")) {
    if (!binaryStructureSafe(bytes, kMaxPlistDepth + 1)) {
      return Failure{"is a damaged binary property list, or nested deeper than " +
                         std::to_string(kMaxPlistDepth) + " levels",
                     0};
    }
#ifdef TEY_WITHOUT_LIBPLIST
    return Failure{"is a binary property list, which the platform reads here", 0};
#else
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return Failure{"is a damaged binary property list", 0};
    PlistPtr owner(root);
    auto value = convert(root, 0);
    if (!value) return Failure{"holds a value a property list cannot hold", 0};
    return std::move(*value);
#endif
  }
  const auto xml = xmlDocument(bytes);
  if (!xml) return Failure{"is not a property list (XML or binary)", 0};
  auto parsed = parseXmlPropertyList(*xml, kMaxPlistDepth);
  if (!parsed) {
    return Failure{"is not a valid XML property list: " + parsed.failure().what, 0};
  }
  return parsed;
}

std::optional<PlistValue> parsePropertyList(std::string_view bytes) {
  auto parsed = parsePropertyListWithReason(bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

FileBytes readRegularFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    FileBytes result;
    result.errorNumber = errno;
    result.error = result.errorNumber == ENOENT || result.errorNumber == ENOTDIR
                       ? FileReadError::missing
                       : FileReadError::unreadable;
    return result;
  }
  auto result = readOpenFile(fd, maxBytes);
  ::close(fd);
  return result;
}

FileBytes readOpenFile(int fd, std::size_t maxBytes) {
  FileBytes result;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.errorNumber = errno;
    result.error = FileReadError::unreadable;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.error = FileReadError::notRegular;
    return result;
  }
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
    result.error = FileReadError::tooLarge;
    return result;
  }
  // The file may grow while we read; one byte past the bound tells us it did. /proc files
  // report size 0, so a page is read at once rather than a byte.
  std::string bytes(
      std::min<std::size_t>(std::max<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, 4096),
                            maxBytes + 1),
      '\0');
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.errorNumber = errno;
      result.error = FileReadError::unreadable;
      return result;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > maxBytes) {
      result.error = FileReadError::tooLarge;
      return result;
    }
    if (done == bytes.size()) bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
  }
  bytes.resize(done);
  result.bytes = std::move(bytes);
  return result;
}

std::optional<PlistValue> readPropertyListFile(const std::string& path, std::size_t maxBytes) {
  auto file = readRegularFile(path, maxBytes);
  if (!file.bytes) return std::nullopt;
  return parsePropertyList(*file.bytes);
}

}  // namespace tey
