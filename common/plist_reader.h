// Reading property lists (XML and binary) into a PlistValue tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/plist_value.h"
#include "common/xml_plist.h"

namespace tey {

// Deeper trees are refused: no real configuration or Info.plist comes near this.
inline constexpr int kMaxPlistDepth = 64;

// Parses bytes that start with the binary ("bplist00") or the XML header; anything else, a
// malformed document or one nested deeper than kMaxPlistDepth, gives nothing.
std::optional<PlistValue> parsePropertyList(std::string_view bytes);
// The same, with the reason a document is refused ("is not a valid XML property list: line 3:
// ...").
Expected<PlistValue> parsePropertyListWithReason(std::string_view bytes);

enum class FileReadError { missing, notRegular, tooLarge, unreadable };

// Reads a whole regular file of at most maxBytes. Opens without blocking and refuses FIFOs,
// devices and directories (also behind links), so a hostile path cannot stall the caller.
struct FileBytes {
  std::optional<std::string> bytes;
  FileReadError error = FileReadError::missing;
  int errorNumber = 0;  // errno where the open or read failed
};
FileBytes readRegularFile(const std::string& path, std::size_t maxBytes);
// The same for a file the caller opened (with O_NONBLOCK); the descriptor stays open.
FileBytes readOpenFile(int fd, std::size_t maxBytes);

// parsePropertyList of readRegularFile; nothing for a missing, unreadable or malformed file.
std::optional<PlistValue> readPropertyListFile(const std::string& path, std::size_t maxBytes);

}  // namespace tey
