/*
 * Builds quoted and escaped forms of text for three readers: bash words, GNU sed s commands and
 * log values. The shell and log quoting each come in a full form and an IfNeeded form that scans
 * for any byte outside an allowed set and falls back to the full form only then. QuoteValue
 * decodes nothing for ASCII bytes and hands every other lead byte to utf8proc, so each rune is
 * either copied as its original bytes or written as an escape.
 */
#include "utils/quote.hpp"

#include <utf8proc.h>

#include <cstdint>

namespace tolvi {

namespace {

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::string_view kHex = "0123456789abcdef";

// Emits the low digits*4 bits of value as lowercase hex, most significant nibble first; e.g. 0x7f
// with 4 digits gives "007f".
void AppendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xf];
    }
}

// Space is tested first because its separator category is not in the list; other separators,
// controls, format, surrogate, private-use and unassigned runes fall to the default and count as
// non-printable.
bool IsPrintableRune(utf8proc_int32_t r) {
    if (r == ' ') {
        return true;
    }
    switch (utf8proc_category(r)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

// The letter of the short escape of byte ("\\n" for a line feed), or NUL
// when it has none.
char ShortEscape(unsigned char byte) {
    constexpr std::string_view kBytes = "\"\\\a\b\f\n\r\t\v";
    constexpr std::string_view kLetters = "\"\\abfnrtv";
    // The two strings line up position by position, so the index found in kBytes picks the letter
    // in kLetters; e.g. a tab sits at index 7 in both, giving 't'.
    const size_t at = kBytes.find(static_cast<char>(byte));
    return at == std::string_view::npos ? '\0' : kLetters[at];
}

// Letters, digits and the characters a plain path is made of.
constexpr std::string_view kPathCharacters = "/._-";

}  // namespace

std::string ShellQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') {
            // Inside single quotes only the quote itself is special, so each ' closes the quote,
            // adds an escaped quote and reopens: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string ShellQuoteIfNeeded(std::string_view text, std::string_view safeExtra) {
    // Empty text never enters the loop and comes back empty and unquoted.
    for (char c : text) {
        if (!IsAsciiAlnum(c) && safeExtra.find(c) == std::string_view::npos) {
            return ShellQuote(text);
        }
    }
    return std::string(text);
}

std::string ShellWordForPath(std::string_view path) {
    return ShellQuoteIfNeeded(path, kPathCharacters);
}

std::string SedReplacement(std::string_view text, char delim) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A newline gets a backslash so the replacement goes on past the line end instead of
        // ending the command.
        if (c == '\\' || c == '&' || c == delim || c == '\n') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string SedLiteralRegex(std::string_view text, char delim) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Only the characters special in a basic expression, plus the delimiter, are escaped; e.g.
        // with delim '/', a.b/c becomes a\.b\/c.
        if (c == '\\' || c == '.' || c == '*' || c == '[' || c == ']' || c == '^' || c == '$' ||
            c == delim) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string QuoteValue(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80) {
            if (const char letter = ShortEscape(byte); letter != '\0') {
                out += '\\';
                out += letter;
            } else if (byte < 0x20) {
                out += "\\x";
                AppendHex(out, byte, 2);
            } else if (byte == 0x7f) {
                out += "\\u";
                AppendHex(out, byte, 4);
            } else {
                out += static_cast<char>(byte);
            }
            ++p;
            --left;
            continue;
        }
        utf8proc_int32_t r;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
        // An invalid sequence escapes only its lead byte and resumes at the next one, so a lone
        // 0xff becomes \xff and valid text after it is still copied as is.
        if (n <= 0) {
            out += "\\x";
            AppendHex(out, byte, 2);
            ++p;
            --left;
            continue;
        }
        if (IsPrintableRune(r)) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(r), 4);
        } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(r), 8);
        }
        p += n;
        left -= n;
    }
    out += '"';
    return out;
}

std::string QuoteIfNeeded(std::string_view text) {
    // Unlike ShellWordForPath, only '-' and '.' are allowed beyond ASCII letters and digits, so
    // '_' or '/' already forces quoting.
    for (char c : text) {
        bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
        if (!bare) {
            return QuoteValue(text);
        }
    }
    return std::string(text);
}

}  // namespace tolvi
