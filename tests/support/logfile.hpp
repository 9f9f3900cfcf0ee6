#pragma once

#include <string>
#include <vector>

namespace tolvi::testing {

// One line of the program log in its plain form.
struct LogEntry {
    std::string time;
    std::string level;
    std::string msg;

    // "level msg", handy for comparing lists of lines.
    std::string brief() const { return level + " " + msg; }
};

// The entries of a plain-format log text; a line that does not parse gives
// an entry with level "?" and the raw line as msg.
std::vector<LogEntry> ParseLog(const std::string& text);

// The messages of the entries at level (all levels when level is empty), in order.
std::vector<std::string> Messages(const std::vector<LogEntry>& entries,
                                  const std::string& level = "");

// A quoted value of the plain format turned back into its text; text that is
// not a well-formed quoted value is given back as it is.
std::string Unquote(const std::string& quoted);

}  // namespace tolvi::testing
