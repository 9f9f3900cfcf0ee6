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

// A path as one shell word: bare when it holds only ASCII letters, digits and
// "/", ".", "_", "-" (so a plain path reads as itself in the command lines the
// program logs), else ShellQuote(path).
std::string ShellWordForPath(std::string_view path);

// Escapes text for the replacement part of a sed s command whose delimiter is
// delim: backslash, &, the delimiter and line ends get a backslash, so GNU sed
// inserts exactly the text.
std::string SedReplacement(std::string_view text, char delim);

// Escapes text to match itself literally in a sed basic regular expression
// whose delimiter is delim.
std::string SedLiteralRegex(std::string_view text, char delim);

// The quoted form of a log value: "..." with \" \\ \a \b \f \n \r \t \v,
// \xNN for other controls and invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for
// other non-printables.
std::string QuoteValue(std::string_view text);

// A log value as written in a plain line: bare when empty or only
// [A-Za-z0-9.-], else QuoteValue(text).
std::string QuoteIfNeeded(std::string_view text);

}  // namespace tolvi
