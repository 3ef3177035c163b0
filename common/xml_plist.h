// The XML encoding of property lists, read with a streaming XML parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/plist_value.h"

namespace tey {

struct PlistParse {
  std::optional<PlistValue> value;
  std::string problem;  // why there is no value; empty when there is one
};

// Reads an XML property list: an optional <plist> element around one value. Values nested
// deeper than maxDepth containers, entity declarations and any element or text a property
// list cannot hold are refused with the line they were found on. The parser keeps its own
// stack, so no document can exhaust the thread's.
PlistParse parseXmlPropertyList(std::string_view document, int maxDepth);

}  // namespace tey
