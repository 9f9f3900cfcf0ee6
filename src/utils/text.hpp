#pragma once

#include <string_view>

namespace tolvi {

// The ASCII white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// text without the characters of blanks at its start and its end.
std::string_view TrimSpace(std::string_view text, std::string_view blanks = kAsciiSpace);

}  // namespace tolvi
