/*
 * Parses plain-format log text into LogEntry records. ParseLog cuts the text at newlines and walks
 * each line as a run of key=value pairs, keeping time, level and msg and ignoring any other key.
 * ReadValue takes either a bare value up to the next space or a quoted value up to its closing
 * quote. It hands the quoted form, quotes included, to Unquote, which uses ReadQuoted and falls
 * back to the raw text.
 */
#include "support/logfile.hpp"

#include "support/unquote.hpp"

namespace tolvi::testing {

namespace {

// Reads a value at pos (quoted or bare) and moves pos past it.
std::string ReadValue(const std::string& line, size_t& pos) {
    if (pos < line.size() && line[pos] == '"') {
        size_t end = pos + 1;
        while (end < line.size() && line[end] != '"') {
            // A backslash skips the character after it, so an escaped quote does not end the
            // value.
            end += line[end] == '\\' ? 2u : 1u;
        }
        // The substring keeps both quotes, the form ReadQuoted takes; pos then lands just past the
        // closing quote.
        std::string quoted = line.substr(pos, end + 1 - pos);
        pos = end + 1;
        return Unquote(quoted);
    }
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) {
        end = line.size();
    }
    std::string value = line.substr(pos, end - pos);
    pos = end;
    return value;
}

}  // namespace

std::string Unquote(const std::string& quoted) {
    return ReadQuoted(quoted).value_or(quoted);
}

std::vector<LogEntry> ParseLog(const std::string& text) {
    std::vector<LogEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // A last line without a newline is still read, and a trailing newline adds no empty entry
        // because the loop stops once start reaches the size; an empty line in the middle fails
        // the time= check and becomes a "?" entry.
        start = end + 1;
        LogEntry entry;
        size_t pos = 0;
        bool ok = line.rfind("time=", 0) == 0;
        while (ok && pos < line.size()) {
            size_t eq = line.find('=', pos);
            // Trailing text with no = ends the parse of this line; fields already read are kept.
            if (eq == std::string::npos) {
                break;
            }
            std::string key = line.substr(pos, eq - pos);
            pos = eq + 1;
            std::string value = ReadValue(line, pos);
            if (key == "time") {
                entry.time = value;
            } else if (key == "level") {
                entry.level = value;
            } else if (key == "msg") {
                entry.msg = value;
            }
            // Skips the one space between pairs so the next key starts on its first character.
            if (pos < line.size() && line[pos] == ' ') {
                ++pos;
            }
        }
        if (!ok) {
            // Example: the line "panic: oops" gives an empty time, level "?" and msg "panic:
            // oops".
            entry = LogEntry{std::string(), std::string(1, '?'), line};
        }
        entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> Messages(const std::vector<LogEntry>& entries, const std::string& level) {
    std::vector<std::string> out;
    for (const LogEntry& e : entries) {
        if (level.empty() || e.level == level) {
            out.push_back(e.msg);
        }
    }
    return out;
}

}  // namespace tolvi::testing
