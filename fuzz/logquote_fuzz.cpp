// Log-line quoting over any bytes.
//
// Properties: a quoted value starts and ends with a double quote, holds no raw
// line feed or carriage return, is valid UTF-8, and reading its escapes back
// gives exactly the input; QuoteIfNeeded leaves only [A-Za-z0-9.-] bare; a
// plain line is one line, ending in " \n", and carries the message as
// QuoteIfNeeded gives it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common.hpp"
#include "logging/logger.hpp"
#include "utils/quote.hpp"

namespace {

void Check(bool ok, const char* what, std::string_view input, std::string_view output) {
    if (!ok) {
        tolvi::fuzzing::PropertyFailed(what, {{"input:  ", input}, {"output: ", output}});
    }
}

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

std::optional<uint32_t> Hex(std::string_view digits) {
    uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            // The quoting writes lower-case digits only.
            return std::nullopt;
        }
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
}

// Reads a quoted value back: the inverse of the quoting rules, written apart
// from them. None when the text is not a well-formed quoted value.
std::optional<std::string> Unquote(std::string_view q) {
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
        std::optional<uint32_t> v = Hex(q.substr(i + 1, width));
        if (!v) {
            return std::nullopt;
        }
        if (width == 2) {
            out += static_cast<char>(*v);
        } else {
            if (*v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) {
                return std::nullopt;
            }
            AppendUtf8(out, *v);
        }
        i += width;
    }
    return out;
}

bool ValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t n;
        uint32_t r;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            n = 1;
            r = b & 0x1fu;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 2;
            r = b & 0x0fu;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 3;
            r = b & 0x07u;
        } else {
            return false;
        }
        if (s.size() - i - 1 < n) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb & 0xc0) != 0x80) {
                return false;
            }
            r = (r << 6) | (cb & 0x3fu);
        }
        if ((n == 2 && r < 0x800) || (n == 3 && r < 0x10000) || r > 0x10ffff ||
            (r >= 0xd800 && r <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

bool OnlyBareCharacters(std::string_view s) {
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string quoted = tolvi::QuoteValue(in);
    Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
          "not enclosed in double quotes", in, quoted);
    Check(quoted.find('\n') == std::string::npos, "raw line feed", in, quoted);
    Check(quoted.find('\r') == std::string::npos, "raw carriage return", in, quoted);
    Check(ValidUtf8(quoted), "not valid UTF-8", in, quoted);
    std::optional<std::string> back = Unquote(quoted);
    Check(back.has_value(), "malformed escape", in, quoted);
    Check(*back == in, "unquoting does not give the input back", in, quoted);

    const std::string maybe = tolvi::QuoteIfNeeded(in);
    if (OnlyBareCharacters(in)) {
        Check(maybe == in, "a bare value was quoted", in, maybe);
    } else {
        Check(maybe == quoted, "a value that needs quotes was left bare", in, maybe);
    }

    std::tm t{};
    t.tm_year = 118;
    t.tm_mday = 1;
    const std::string line = tolvi::FormatPlainLine(tolvi::Level::Info, in, {}, t, 0);
    Check(line.find('\n') == line.size() - 1, "a plain line is not one line", in, line);
    Check(line.size() >= 2 && line[line.size() - 2] == ' ', "no space before the line feed", in,
          line);
    if (!in.empty()) {
        Check(line.find(" msg=" + maybe + " \n") != std::string::npos,
              "the message is not the last pair", in, line);
    }
    return 0;
}
