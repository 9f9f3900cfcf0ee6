#include "support/logfile.hpp"

#include <cstdint>

namespace tolvi::testing {

namespace {

void AppendUtf8(std::string& out, uint32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xc0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xe0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (r & 0x3f));
    }
}

// Reads a value at pos (quoted or bare) and moves pos past it.
std::string ReadValue(const std::string& line, size_t& pos) {
    if (pos < line.size() && line[pos] == '"') {
        size_t end = pos + 1;
        while (end < line.size() && line[end] != '"') {
            end += line[end] == '\\' ? 2u : 1u;
        }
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
    std::string out;
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
        return quoted;
    }
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = quoted[++i];
        auto hex = [&](int digits) {
            uint32_t v = static_cast<uint32_t>(
                std::stoul(quoted.substr(i + 1, static_cast<size_t>(digits)), nullptr, 16));
            i += static_cast<size_t>(digits);
            return v;
        };
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
                out += static_cast<char>(hex(2));
                break;
            case 'u':
                AppendUtf8(out, hex(4));
                break;
            case 'U':
                AppendUtf8(out, hex(8));
                break;
            default:
                out += e;
                break;
        }
    }
    return out;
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
        start = end + 1;
        LogEntry entry;
        size_t pos = 0;
        bool ok = line.rfind("time=", 0) == 0;
        while (ok && pos < line.size()) {
            size_t eq = line.find('=', pos);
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
            if (pos < line.size() && line[pos] == ' ') {
                ++pos;
            }
        }
        if (!ok) {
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
