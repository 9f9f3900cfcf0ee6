// The line formats: plain, coloured and console lines.
#include "logging/format.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>

#include "utils/quote.hpp"

namespace tolvi {

namespace {

// Characters of text: valid UTF-8 sequences count as one, every invalid byte as one.
size_t CountCharacters(std::string_view text) {
    // The result is the padding width used by FormatColouredLine, so multi-byte characters count
    // once.
    size_t count = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t r;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
        // An invalid byte counts as one character and the scan moves one byte, so the loop always
        // ends.
        if (n <= 0) {
            n = 1;
        }
        p += n;
        left -= n;
        ++count;
    }
    return count;
}

// These are ANSI foreground colour codes: 31 red, 33 yellow, 34 blue and 37 white. A value outside
// the enum falls back to 34.
int ColourCode(Level level) {
    switch (level) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error:
            return 31;
        case Level::Warning:
            return 33;
        case Level::Info:
            return 34;
        case Level::Debug:
            return 37;
    }
    return 34;
}

// The sort is by key only. std::sort is not stable, so fields with equal keys come out in
// unspecified order.
void SortFields(std::vector<Field>& fields) {
    std::sort(fields.begin(), fields.end(),
              [](const Field& a, const Field& b) { return a.key < b.key; });
}

std::string FieldValue(const Field& f) {
    return f.isText ? QuoteIfNeeded(f.value) : f.value;
}

// The number is zero-padded to two digits, so 5 becomes "05".
std::string TwoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

std::string ToText(ByteList b) {
    std::string out = "[";
    for (size_t i = 0; i < b.bytes.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        // The cast makes bytes of 0x80 and above print as 128..255 instead of negative numbers.
        out += std::to_string(static_cast<unsigned char>(b.bytes[i]));
    }
    out += ']';
    return out;
}

std::string_view LevelName(int level) {
    static constexpr std::string_view kNames[] = {"panic",   "fatal", "error",
                                                  "warning", "info",  "debug"};
    if (level < 0 || level > 5) {
        return "unknown";
    }
    // The enum's numeric values index the table directly.
    return kNames[level];
}

std::string FormatTime(const std::tm& local, long gmtoffSeconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = buf;
    if (gmtoffSeconds == 0) {
        out += 'Z';
        return out;
    }
    // The offset is written in hours and minutes, with leftover seconds dropped. For example,
    // -16200 gives 270 minutes, which is "-04:30".
    long off = gmtoffSeconds;
    out += off < 0 ? '-' : '+';
    if (off < 0) {
        off = -off;
    }
    long minutes = off / 60;
    out += TwoDigits(static_cast<int>(minutes / 60));
    out += ':';
    out += TwoDigits(static_cast<int>(minutes % 60));
    return out;
}

std::string FormatPlainLineAt(Level level, std::string_view msg, std::vector<Field> fields,
                              std::string_view quotedTime) {
    std::string line;
    line.reserve(quotedTime.size() + msg.size() + 32);
    line += "time=";
    line += quotedTime;
    line += " level=";
    line += LevelName(static_cast<int>(level));
    line += ' ';
    // An empty message leaves out the msg pair entirely. Every pair, level included, ends with a
    // space, so the line ends in " \n".
    if (!msg.empty()) {
        line += "msg=";
        line += QuoteIfNeeded(msg);
        line += ' ';
    }
    SortFields(fields);
    for (const Field& f : fields) {
        line += f.key;
        line += '=';
        line += FieldValue(f);
        line += ' ';
    }
    line += '\n';
    return line;
}

std::string FormatPlainLine(Level level, std::string_view msg, std::vector<Field> fields,
                            const std::tm& local, long gmtoffSeconds) {
    return FormatPlainLineAt(level, msg, std::move(fields),
                             QuoteValue(FormatTime(local, gmtoffSeconds)));
}

std::string FormatColouredLine(Level level, std::string_view msg, std::vector<Field> fields,
                               long elapsedSeconds) {
    const int colour = ColourCode(level);
    std::string name(LevelName(static_cast<int>(level)));
    for (char& c : name) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    // The upper-cased name is cut to four letters, so "warning" becomes "WARN" and "error" becomes
    // "ERRO".
    name.resize(std::min<size_t>(name.size(), 4));
    char head[64];
    // Elapsed seconds are zero-padded to four digits, so 7 gives "[0007]".
    std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04ld] ", colour, name.c_str(),
                  elapsedSeconds);
    std::string line = head;
    line += msg;
    // The message is padded to 44 characters so the fields line up, and a longer message gets no
    // padding. With the extra space and each field's leading space, two spaces precede the first
    // field.
    for (size_t n = CountCharacters(msg); n < 44; ++n) {
        line += ' ';
    }
    line += ' ';
    SortFields(fields);
    for (const Field& f : fields) {
        line += " \x1b[";
        line += std::to_string(colour);
        line += 'm';
        line += f.key;
        line += "\x1b[0m=";
        line += FieldValue(f);
    }
    line += '\n';
    return line;
}

std::string FormatConsoleLine(const std::tm& local, std::string_view msg) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = buf;
    // The message is written as given, without any quoting.
    line += msg;
    line += '\n';
    return line;
}

}  // namespace tolvi
