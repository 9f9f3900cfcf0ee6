/*
 * Walks JSON text token by token, keeping a stack of open brackets and a flag for whether the next
 * token is a value, and stops at the first token the reader would fault on. string() checks
 * escapes and swaps each lone surrogate escape for the six-character replacement escape. number()
 * swaps an out-of-range value for a zero of the same length. replace() makes the copy on first
 * use, so text() returns the original view when nothing changed.
 */
#include "op/network/reader_ready.hpp"

#include <cmath>
#include <cstdlib>

namespace tolvi {

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The code unit of the escape "\uXXXX" at text[at], or -1 when there is no
// such escape.
int EscapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!IsHexDigit(text[i])) {
            return -1;
        }
        const char c = text[i];
        // OR-ing 0x20 lowercases 'A'-'F', so one subtraction serves both cases: 'B' becomes 'b',
        // giving 11.
        unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

bool IsHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string_view ReaderReady::text() {
    // The reader skips a byte order mark at the start.
    std::size_t i = text_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < text_.size()) {
        const char c = text_[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '"') {
            if (!string(i)) {
                break;
            }
            valueNext_ = false;
        } else if (c == '{' || c == '[') {
            open_.push_back(c);
            // After '[' a value comes next; after '{' a key comes next, which is not a value.
            valueNext_ = c == '[';
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open_.empty()) {
                open_.pop_back();
            }
            valueNext_ = false;
            ++i;
        } else if (c == ':') {
            valueNext_ = true;
            ++i;
        } else if (c == ',') {
            // Inside an array a comma precedes a value, inside an object it precedes a key.
            valueNext_ = !open_.empty() && open_.back() == '[';
            ++i;
        } else if (c == '-' || IsDigit(c)) {
            if (!number(i)) {
                break;
            }
            valueNext_ = false;
        } else if (!literal(i)) {
            break;
        }
    }
    return changed_ ? std::string_view(copy_) : text_;
}

void ReaderReady::replace(std::size_t at, std::string_view with) {
    if (!changed_) {
        copy_.assign(text_);
        changed_ = true;
    }
    // Overwrites exactly with.size() bytes, so copy_ keeps text_'s length and every later offset i
    // indexes both.
    copy_.replace(at, with.size(), with);
}

bool ReaderReady::string(std::size_t& i) {
    ++i;
    while (i < text_.size()) {
        const char c = text_[i];
        if (c == '"') {
            ++i;
            return true;
        }
        // A raw control byte inside a string is a fault the reader reports.
        if (static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= text_.size()) {
            return false;
        }
        // Any other escape must be one of JSON's single-character escapes.
        if (text_[i + 1] != 'u') {
            if (std::string_view("\"\\/bfnrt").find(text_[i + 1]) == std::string_view::npos) {
                return false;
            }
            i += 2;
            continue;
        }
        const int unit = EscapedUnit(text_, i);
        if (unit < 0) {
            return false;
        }
        // A high surrogate followed by a low one is a valid pair, and both escapes (12 bytes) are
        // skipped.
        if (IsHighSurrogate(unit)) {
            const int next = EscapedUnit(text_, i + 6);
            if (IsLowSurrogate(next)) {
                i += 12;
                continue;
            }
            // A broken escape after it is the fault the reader reports.
            if (text_.substr(i + 6).starts_with("\\u") && next < 0) {
                return false;
            }
            // A high surrogate followed by anything else but a broken escape is a lone one.
            replace(i, "\\ufffd");
        } else if (IsLowSurrogate(unit)) {
            replace(i, "\\ufffd");
        }
        i += 6;
    }
    // Text that ends before the closing quote is a fault.
    return false;
}

bool ReaderReady::number(std::size_t& i) {
    const std::size_t start = i;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text_.size() && IsDigit(text_[i])) {
            ++i;
        }
        return i > from;
    };
    if (text_[i] == '-') {
        ++i;
    }
    // A leading zero stands alone; digits after it are left for the next token.
    if (i < text_.size() && text_[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < text_.size() && text_[i] == '.') {
        ++i;
        if (!digits()) {
            return false;
        }
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        ++i;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return false;
        }
    }
    // A number in key position is not taken as a value, so it stays as it is.
    if (valueNext_) {
        // The reader converts as strtod does; the program keeps the C
        // locale, so "." is the decimal point.
        const std::string token(text_.substr(start, i - start));
        if (std::isinf(std::strtod(token.c_str(), nullptr))) {
            // The shortest number beyond a double's range has five
            // characters ("1e309"), so "0e" and zeros fit.
            replace(start, "0e" + std::string(token.size() - 2, '0'));
        }
    }
    return true;
}

bool ReaderReady::literal(std::size_t& i) {
    for (std::string_view word : {"true", "false", "null"}) {
        // Only a prefix is matched: in "trueX" the literal ends after "true" and 'X' is the next
        // token.
        if (text_.substr(i).starts_with(word)) {
            i += word.size();
            valueNext_ = false;
            return true;
        }
    }
    return false;
}

}  // namespace tolvi
