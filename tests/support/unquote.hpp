#pragma once

// Reading the log's quoted values back, written apart from the code that
// quotes them: the tests read the program's log lines with it, and the
// quoting's fuzz target checks the quoting against it. Header only, as the
// fuzz build has none of the test support's other parts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvi::testing {

namespace unquote_detail {

inline void AppendUtf8(std::string& out, uint32_t r) {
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

inline std::optional<uint32_t> Hex(std::string_view digits) {
    uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

}  // namespace unquote_detail

// The text of a quoted value of the log: the inverse of the quoting rules.
// None when q is not a well-formed quoted value (the quoting writes lower-case
// hex digits only).
inline std::optional<std::string> ReadQuoted(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
        return std::nullopt;
    }
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (size_t i = 0; i < q.size(); ++i) {
        char c = q[i];
        if (c == '"') {
            return std::nullopt;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= q.size()) {
            return std::nullopt;
        }
        size_t width = 0;
        switch (q[i]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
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
                width = 2;
                break;
            case 'u':
                width = 4;
                break;
            case 'U':
                width = 8;
                break;
            default:
                return std::nullopt;
        }
        if (width == 0) {
            continue;
        }
        if (q.size() - (i + 1) < width) {
            return std::nullopt;
        }
        std::optional<uint32_t> v = unquote_detail::Hex(q.substr(i + 1, width));
        if (!v) {
            return std::nullopt;
        }
        if (width == 2) {
            out += static_cast<char>(*v);
        } else {
            if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) {
                return std::nullopt;
            }
            unquote_detail::AppendUtf8(out, *v);
        }
        i += width;
    }
    return out;
}

}  // namespace tolvi::testing
