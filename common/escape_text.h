// Text from outside (bundle identifiers, paths, hosts) shown on a line of its own kind.
#pragma once

#include <string>
#include <string_view>

namespace tey {

// Appends text so that it cannot end or forge a line: a backslash becomes "\\", line break,
// carriage return and tab "\n", "\r", "\t", other control characters (C0, DEL and C1) and
// bytes that are not UTF-8 "\xHH" (a C1 character as its two bytes). Valid UTF-8 otherwise
// passes unchanged, without allocating when the text needs no escape.
void appendEscaped(std::string& out, std::string_view text);
std::string escaped(std::string_view text);

}  // namespace tey
