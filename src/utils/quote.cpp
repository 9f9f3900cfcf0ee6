#include "utils/quote.hpp"

namespace tolvi {

namespace {

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string ShellQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string ShellQuoteIfNeeded(std::string_view text, std::string_view safeExtra) {
    for (char c : text) {
        if (!IsAsciiAlnum(c) && safeExtra.find(c) == std::string_view::npos) {
            return ShellQuote(text);
        }
    }
    return std::string(text);
}

std::string SedReplacement(std::string_view text, char delim) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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
        if (c == '\\' || c == '.' || c == '*' || c == '[' || c == ']' || c == '^' || c == '$' ||
            c == delim) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace tolvi
