#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvi {

// The JSON reader refuses two things that JSON allows: a number beyond the
// range of a double, and an escaped UTF-16 surrogate that is not part of a
// pair. In a copy of text, ReaderReady puts in the place of such a number one
// that the reader takes (a zero of the same length: no field takes a number,
// so its value never matters), and in the place of a lone surrogate the
// escape of U+FFFD, the replacement character that JSON decoders give for it.
// The lengths stay, so the reader's error texts point where they pointed.
//
// The walk follows the reader's own tokens up to the first fault the reader
// would report; a number is replaced only where the reader takes it for a
// value, so text that is broken elsewhere fails with the same error as
// before.
class ReaderReady {
public:
    explicit ReaderReady(std::string_view text) : text_(text) {}

    // The text to read: text itself when nothing needed a change.
    std::string_view text();

private:
    void replace(std::size_t at, std::string_view with);

    // Moves i past the string that starts there; false at a fault.
    bool string(std::size_t& i);

    // Moves i past the number that starts there, as long as the reader
    // reads it; false at a fault.
    bool number(std::size_t& i);

    // Moves i past the literal that starts there; false at a fault.
    bool literal(std::size_t& i);

    std::string_view text_;
    std::string copy_;
    bool changed_ = false;
    // The open objects and arrays, innermost last.
    std::string open_;
    // Whether the reader takes the next token for a value.
    bool valueNext_ = true;
};

}  // namespace tolvi
