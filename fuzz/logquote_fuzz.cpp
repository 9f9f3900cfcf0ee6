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

#include "../tests/support/unquote.hpp"
#include "common.hpp"
#include "logging/logger.hpp"
#include "utils/quote.hpp"

namespace {

// Reports the input beside the output so that a failing case shows both sides.
void Check(bool ok, const char* what, std::string_view input, std::string_view output) {
    if (!ok) {
        tolvi::fuzzing::PropertyFailed(what, {{"input:  ", input}, {"output: ", output}});
    }
}

// Decodes each multi-byte sequence. The lead byte fixes how many continuation bytes follow: C2–DF
// takes one, E0–EF two, F0–F4 three. Lead bytes C0, C1 and F5 and above are refused, and so is a
// stray continuation byte.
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
        // Counts the bytes after the lead byte. Fewer than n means a truncated sequence. This
        // cannot underflow because i is below s.size().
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
        // Refuses overlong forms, values above 0x10FFFF and surrogates. For example, E0 80 80
        // decodes to r = 0, which is below 0x800, so it is rejected. Two-byte overlongs are
        // already excluded by starting the lead range at C2.
        if ((n == 2 && r < 0x800) || (n == 3 && r < 0x10000) || r > 0x10ffff ||
            (r >= 0xd800 && r <= 0xdfff)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// An empty string passes this check, so an empty input must come back from QuoteIfNeeded
// unchanged.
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
    std::optional<std::string> back = tolvi::testing::ReadQuoted(quoted);
    Check(back.has_value(), "malformed escape", in, quoted);
    // Dereferences back unconditionally. This relies on the Check before it aborting whenever back
    // is empty.
    Check(*back == in, "unquoting does not give the input back", in, quoted);

    const std::string maybe = tolvi::QuoteIfNeeded(in);
    if (OnlyBareCharacters(in)) {
        Check(maybe == in, "a bare value was quoted", in, maybe);
    } else {
        Check(maybe == quoted, "a value that needs quotes was left bare", in, maybe);
    }

    // A fixed, zero-initialised time with a valid day of month keeps the formatted line
    // independent of the clock.
    std::tm t{};
    t.tm_year = 118;
    t.tm_mday = 1;
    const std::string line = tolvi::FormatPlainLine(tolvi::Level::Info, in, {}, t, 0);
    // Holds only when the first line feed is the last byte, so the message cannot have split the
    // line.
    Check(line.find('\n') == line.size() - 1, "a plain line is not one line", in, line);
    Check(line.size() >= 2 && line[line.size() - 2] == ' ', "no space before the line feed", in,
          line);
    // An empty message is skipped. Otherwise the message, in its QuoteIfNeeded form, must be the
    // last pair, directly before the closing " \n".
    if (!in.empty()) {
        Check(line.find(" msg=" + maybe + " \n") != std::string::npos,
              "the message is not the last pair", in, line);
    }
    return 0;
}
