#pragma once

#include <string>
#include <string_view>

namespace tolvi {

// The text as one shell word: single-quoted, with each ' written as '\''.
// bash reads it back as exactly the input (any bytes but NUL).
std::string ShellQuote(std::string_view text);

// The text unchanged when it is empty or holds only ASCII letters, digits and
// the characters of safeExtra; otherwise ShellQuote(text).
std::string ShellQuoteIfNeeded(std::string_view text, std::string_view safeExtra);

// Escapes text for the replacement part of a sed s command whose delimiter is
// delim: backslash, &, the delimiter and line ends get a backslash, so GNU sed
// inserts exactly the text.
std::string SedReplacement(std::string_view text, char delim);

// Escapes text to match itself literally in a sed basic regular expression
// whose delimiter is delim.
std::string SedLiteralRegex(std::string_view text, char delim);

}  // namespace tolvi
