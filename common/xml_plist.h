// The XML encoding of property lists, read with a streaming XML parser.
#pragma once

#include <string_view>

#include "common/expected.h"
#include "common/plist_value.h"

namespace tey {

// Reads an XML property list: an optional <plist> element around one value. Values nested
// deeper than maxDepth containers, entity declarations and any element or text a property
// list cannot hold are refused with the line they were found on. The parser keeps its own
// stack, so no document can exhaust the thread's.
Expected<PlistValue> parseXmlPropertyList(std::string_view document, int maxDepth);

}  // namespace tey
