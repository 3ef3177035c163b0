// Writing a property-list value tree as an XML property list.
#pragma once

#include <string>

#include "common/plist_value.h"

namespace tey {

// The XML document for value; readPropertyList gives the same tree back. Dictionaries keep
// their order; non-text keys (which no file holds) are left out.
std::string xmlPropertyList(const PlistValue& value);

}  // namespace tey
