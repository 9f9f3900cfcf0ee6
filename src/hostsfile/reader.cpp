// The hosts reader: line classification, address check, and Load.
#include "hostsfile/hosts.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "hostsfile/reader.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {

using hostsfile::HostsReader;
using hostsfile::NextRune;

namespace {

// White space as Unicode's White_Space property has it, the set that other
// tools splitting hosts lines on white space use as well.
bool IsSpaceRune(int32_t r) {
    // Code points outside the listed cases and the 0x2000..0x200A range are not white space, and
    // that includes every negative value.
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Splits text at runs of white space, so leading, trailing and repeated white space yields no
// empty fields. For example, "  a\tb " gives ["a", "b"], and empty or all-blank text gives an
// empty vector. Invalid UTF-8 bytes never count as space, so they stay inside fields.
std::vector<std::string> Fields(std::string_view text) {
    std::vector<std::string> fields;
    size_t start = 0;
    bool inField = false;
    size_t pos = 0;
    while (pos < text.size()) {
        auto [len, space] = NextRune(text.substr(pos));
        if (space && inField) {
            fields.emplace_back(text.substr(start, pos - start));
            inField = false;
        } else if (!space && !inField) {
            start = pos;
            inField = true;
        }
        pos += len;
    }
    // A field that runs to the end of text has no white space after it to close it, so it is
    // flushed here.
    if (inField) {
        fields.emplace_back(text.substr(start));
    }
    return fields;
}

}  // namespace

namespace hostsfile {

// Callers must pass non-empty text, because text[0] is read before any size check. ASCII bytes are
// classified directly, without decoding.
std::pair<size_t, bool> NextRune(std::string_view text) {
    auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
        return {1, IsSpaceRune(byte)};
    }
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &r);
    // A failed decode still consumes one byte, so every caller's loop advances and ends.
    if (n <= 0) {
        return {1, false};
    }
    return {static_cast<size_t>(n), IsSpaceRune(r)};
}

bool HostsReader::next(std::string_view& line) {
    for (;;) {
        const char* data = buf_.get();
        // memchr is skipped when the buffer holds nothing, which also covers the first call, made
        // before fill has allocated buf_.
        const void* lf = end_ > start_ ? std::memchr(data + start_, '\n', end_ - start_) : nullptr;
        // The length runs up to the line feed, or covers all buffered bytes when no line feed has
        // been read yet.
        size_t length = lf == nullptr
                            ? end_ - start_
                            : static_cast<size_t>(static_cast<const char*>(lf) - data) - start_;
        // The check runs before any further fill, which keeps fill's invariant that an unfinished
        // line fits in the buffer. For example, 65536 bytes with no line feed stop here.
        if (length > kMaxHostsLine) {
            tooLong_ = true;
            // Load reads the whole file before it splits it, so a read
            // error further on still wins.
            while (fill()) {
                // Buffered bytes are discarded, so draining the rest of the file never runs out of
                // room.
                end_ = start_ = 0;
            }
            return false;
        }
        // A line without a line feed is returned only at end of file. An empty remainder there
        // ends the reading, so a file ending in "\n" has no trailing empty line.
        if (lf != nullptr || (eof_ && length > 0)) {
            line = std::string_view(data + start_, length);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            // This skips the line and its line feed. For "ab\r\ncd", length is 3, the line is
            // "ab", and start_ moves 4 bytes.
            start_ += length + (lf != nullptr ? 1 : 0);
            return true;
        }
        // When fill returns false at end of file, it sets eof_, and the loop comes round once more
        // to hand out a last line that has no line feed.
        if (eof_ || (!fill() && readError_)) {
            return false;
        }
    }
}

Error HostsReader::error() const {
    if (readError_) {
        return readError_;
    }
    return tooLong_ ? Error("read " + path_ + ": line too long") : Error();
}

// The buffer is allocated on the first fill, so a reader that is never advanced allocates nothing.
bool HostsReader::fill() {
    if (!buf_) {
        buf_.reset(new char[kBuffer]);
    }
    // Moving the unfinished line to the front leaves the largest possible space behind it for the
    // read.
    if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    for (;;) {
        // pread at offset_ reads from the start of the file whatever the descriptor's own position
        // is, and it leaves that position unchanged.
        ssize_t n = ::pread(fd_, buf_.get() + end_, kBuffer - end_, static_cast<off_t>(offset_));
        // A read interrupted by a signal is retried, not reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            readError_ = SysError("read", path_, errno);
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        end_ += static_cast<size_t>(n);
        offset_ += static_cast<uint64_t>(n);
        return true;
    }
}

// The file is opened afresh, so the check sees what is now at path, not a descriptor opened
// earlier.
Error CheckReadable(const std::string& path) {
    UniqueFd fd;
    if (Error err = OpenForReading(path, fd)) {
        return err;
    }
    HostsReader reader(fd.get(), path);
    for (std::string_view line; reader.next(line);) {
    }
    return reader.error();
}

}  // namespace hostsfile

// Leading white space is skipped character by character. An empty or all-blank Raw is not a
// comment.
bool HostsLine::IsComment() const {
    std::string_view rest = Raw;
    while (!rest.empty()) {
        auto [len, space] = NextRune(rest);
        if (!space) {
            return rest[0] == '#';
        }
        rest.remove_prefix(len);
    }
    return false;
}

HostsLine NewHostsLine(std::string_view raw) {
    HostsLine line;
    // Raw must be set before IsComment is called, because IsComment reads it.
    line.Raw = std::string(raw);
    std::vector<std::string> fields = Fields(raw);
    if (fields.empty() || line.IsComment()) {
        return line;
    }
    line.IP = fields[0];
    line.Hosts.assign(fields.begin() + 1, fields.end());
    if (!IsIpAddress(line.IP)) {
        line.Err = Error("Bad hosts line: " + QuoteValue(raw));
    }
    return line;
}

bool IsIpAddress(std::string_view text) {
    // inet_pton reads a C string; an inner NUL would cut the text short.
    if (text.empty() || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string s(text);
    in_addr v4{};
    // A text containing "%" never parses as IPv4, so scoped addresses always reach the zone check
    // below.
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        return true;
    }
    // A scoped IPv6 address names its zone after "%"; inet_pton knows no zones.
    // A zone is an interface name or number: letters, digits, ".", "_", "-".
    size_t percent = s.find('%');
    if (percent != std::string::npos) {
        // An empty zone, as in "fe80::1%", is rejected.
        if (percent + 1 == s.size()) {
            return false;
        }
        for (size_t i = percent + 1; i < s.size(); ++i) {
            const char c = s[i];
            const bool zoneChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
            if (!zoneChar) {
                return false;
            }
        }
        s.resize(percent);
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

Error Hosts::Load() {
    UniqueFd fd;
    if (Error err = OpenForReading(Path, fd)) {
        return err;
    }
    HostsReader reader(fd.get(), Path);
    // Lines are parsed into a local vector and assigned only after success, which keeps Lines
    // unchanged on error.
    std::vector<HostsLine> lines;
    for (std::string_view line; reader.next(line);) {
        lines.push_back(NewHostsLine(line));
    }
    fd.close();
    if (Error e = reader.error()) {
        return e;
    }
    Lines = std::move(lines);
    return {};
}

// An empty value counts as unset.
std::string HostsPath() {
    const char* fromEnv = std::getenv(paths::kHostsPathEnv);
    if (fromEnv != nullptr && *fromEnv != '\0') {
        return fromEnv;
    }
    return paths::kHosts;
}

// The Hosts is returned even when Load fails, in which case Lines stays empty as it was
// constructed.
std::pair<Hosts, Error> NewHosts(const std::string& path) {
    Hosts hosts{path, {}};
    Error err = hosts.Load();
    return {std::move(hosts), err};
}

std::pair<Hosts, Error> NewHosts() {
    return NewHosts(HostsPath());
}

}  // namespace tolvi
