#pragma once

#include <string>
#include <vector>

namespace tolvi::testing {

// One entry of the program's log file, with its message unquoted.
struct LogLine {
    std::string level;
    std::string msg;
};

// Decodes a log file: one entry per line, "time=... level=L msg=M ...". A
// quoted message has its \" \\ \n \r \t and \xNN escapes undone; other escapes
// stay as written.
std::vector<LogLine> ParseLogLines(const std::string& text);

// The messages of the entries at level (all levels when level is empty).
std::vector<std::string> LogMessages(const std::vector<LogLine>& lines,
                                     const std::string& level = "");

}  // namespace tolvi::testing
