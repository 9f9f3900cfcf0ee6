#pragma once

// The hosts reader's pieces that the editor shares: character classes and the
// line reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hostsfile/hosts.hpp"

namespace tolvi::hostsfile {

// The byte length of the character at the start of text and whether it is
// white space (Unicode's White_Space). A byte that starts no valid UTF-8
// sequence is one character and never white space.
std::pair<size_t, bool> NextRune(std::string_view text);

// Reads an open hosts file from its start, line by line, with Load's rules,
// through a buffer of its own, a little longer than the longest line. The
// buffer is never cleared, so a small file costs only the pages that it fills,
// and it stays below the size that malloc maps on its own.
class HostsReader {
public:
    HostsReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

    // The next line, without its line end; valid until the next call. False
    // at the end of the file and at the first failure, which error() tells.
    bool next(std::string_view& line);

    // The read error, else the line-too-long error, else none.
    Error error() const;

private:
    static constexpr size_t kBuffer = kMaxHostsLine + 1 + size_t{16} * 1024;

    // Moves the unfinished line to the front and reads more behind it; false
    // at the end of the file or on a read error. An unfinished line is at
    // most kMaxHostsLine long, or next() has stopped, so there is always room.
    bool fill();

    int fd_;
    const std::string& path_;
    std::unique_ptr<char[]> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
    uint64_t offset_ = 0;
    bool eof_ = false;
    bool tooLong_ = false;
    Error readError_;
};

// Reads path as Load does and keeps nothing: Load's errors, nothing else.
Error CheckReadable(const std::string& path);

}  // namespace tolvi::hostsfile
