#pragma once

#include <concepts>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace tolvi {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

// A named field of a log line. Text and error values follow the quoting
// rules of the plain format; other values (isText false) are written as given.
struct Field {
    std::string key;
    std::string value;
    bool isText = true;
};

// A list of bytes in its default text form: "[104 105]", "[]" when empty.
struct ByteList {
    std::string_view bytes;
};

// Text forms of log operands.
inline std::string ToText(std::string_view s) {
    return std::string(s);
}
inline std::string ToText(const char* s) {
    return std::string(s);
}
inline std::string ToText(const std::string& s) {
    return s;
}
inline std::string ToText(const Error& e) {
    return e.text();
}
std::string ToText(ByteList b);
template <std::integral T>
std::string ToText(T v) {
    return std::to_string(v);
}

// Operands' text forms joined by single spaces.
template <class... A>
std::string JoinOperands(const A&... a) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " "), out += ToText(a), first = false), ...);
    return out;
}

// Line formats, pure so that tests can pin the clock and the zone.
// The level's name ("unknown" outside 0..5).
std::string_view LevelName(int level);
// RFC 3339 to the second, numeric offset or Z.
std::string FormatTime(const std::tm& local, long gmtoffSeconds);
// A plain line whose time is given already quoted.
std::string FormatPlainLineAt(Level level, std::string_view msg, std::vector<Field> fields,
                              std::string_view quotedTime);
std::string FormatPlainLine(Level level, std::string_view msg, std::vector<Field> fields,
                            const std::tm& local, long gmtoffSeconds);
std::string FormatColouredLine(Level level, std::string_view msg, std::vector<Field> fields,
                               long elapsedSeconds);

// The console logger's line: "YYYY/MM/DD HH:MM:SS message\n".
std::string FormatConsoleLine(const std::tm& local, std::string_view msg);

}  // namespace tolvi
