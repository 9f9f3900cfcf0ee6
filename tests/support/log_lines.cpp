/*
 * Parses the program's text log format for tests. ParseLogLines splits the text into lines and
 * checks that each starts with time= and has a level= field. It then pulls out the level and, only
 * when it follows directly, the msg value. readValue reads either a bare word or a quoted string
 * with escapes undone, and moves the caller's index past it. LogMessages filters the parsed
 * entries by level.
 */
#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tolvi::testing {

namespace {

// Only lowercase hex digits count, so an uppercase digit gives -1 and leaves that \x escape as
// written.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The value starting at text[at], quoted or bare; at ends after it.
std::string readValue(const std::string& text, size_t& at) {
    std::string out;
    if (at >= text.size() || text[at] != '"') {
        // A bare value runs to the next space or to the end of the line, and at is left on that
        // space.
        size_t end = text.find(' ', at);
        end = end == std::string::npos ? text.size() : end;
        out = text.substr(at, end - at);
        at = end;
        return out;
    }
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        // A backslash as the very last character is kept literally.
        if (text[at] != '\\' || at + 1 >= text.size()) {
            out += text[at];
            continue;
        }
        char e = text[++at];
        if (e == 'n') {
            out += '\n';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 't') {
            out += '\t';
        } else if (e == '"' || e == '\\') {
            out += e;
        } else if (e == 'x' && at + 2 < text.size() && hexDigit(text[at + 1]) >= 0 &&
                   hexDigit(text[at + 2]) >= 0) {
            // Example: \x41 gives 4*16+1 = 65; at moves onto the second digit, and the loop's ++at
            // then steps past it.
            out += static_cast<char>(hexDigit(text[at + 1]) * 16 + hexDigit(text[at + 2]));
            at += 2;
        } else {
            out += '\\';
            out += e;
        }
    }
    // Steps over the closing quote, so at rests just after the value.
    ++at;
    return out;
}

}  // namespace

std::vector<LogLine> ParseLogLines(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        LogLine entry;
        size_t level = line.find(" level=");
        // A line that does not start with time= or has no level= fails the test and is left out of
        // the result.
        if (line.rfind("time=", 0) != 0 || level == std::string::npos) {
            ADD_FAILURE() << "not a log line: " << line;
            continue;
        }
        // 7 is the length of " level=", so at starts on the level's first character.
        size_t at = level + 7;
        entry.level = readValue(line, at);
        // msg is read only when it comes right after the level; otherwise entry.msg stays empty.
        if (line.compare(at, 5, " msg=") == 0) {
            at += 5;
            entry.msg = readValue(line, at);
        }
        lines.push_back(entry);
    }
    return lines;
}

std::vector<std::string> LogMessages(const std::vector<LogLine>& lines, const std::string& level) {
    std::vector<std::string> out;
    for (const LogLine& l : lines) {
        if (level.empty() || l.level == level) {
            out.push_back(l.msg);
        }
    }
    return out;
}

}  // namespace tolvi::testing
