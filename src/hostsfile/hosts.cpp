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

#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {

namespace {

// White space as Unicode's White_Space property has it, the set that other
// tools splitting hosts lines on white space use as well.
bool IsSpaceRune(int32_t r) {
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

// The byte length of the character at the start of text and whether it is
// white space. A byte that starts no valid UTF-8 sequence is one character
// and never white space.
std::pair<size_t, bool> NextRune(std::string_view text) {
    auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
        return {1, IsSpaceRune(byte)};
    }
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &r);
    if (n <= 0) {
        return {1, false};
    }
    return {static_cast<size_t>(n), IsSpaceRune(r)};
}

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
    if (inField) {
        fields.emplace_back(text.substr(start));
    }
    return fields;
}

std::string BuildLine(const std::string& address, const std::vector<std::string>& names) {
    std::string line = address;
    for (const std::string& name : names) {
        line += ' ';
        line += name;
    }
    return line;
}

// Whether line is the one Add looks for: not a comment, not empty, with
// address as its IP.
bool CarriesAddress(const HostsLine& line, const std::string& address) {
    return !line.IsComment() && !line.Raw.empty() && line.IP == address;
}

// CarriesAddress(NewHostsLine(raw), address), classifying only the lines
// whose first field starts with the address: the IP is the text right after
// the leading white space.
bool RawCarriesAddress(std::string_view raw, const std::string& address) {
    size_t pos = 0;
    while (pos < raw.size()) {
        auto [len, space] = NextRune(raw.substr(pos));
        if (!space) {
            break;
        }
        pos += len;
    }
    return raw.substr(pos).starts_with(address) && CarriesAddress(NewHostsLine(raw), address);
}

// The text Add puts in place of a line that carries the address: its names
// and then the missing ones, in the given order.
std::string RebuiltLine(const HostsLine& line, const std::string& address,
                        const std::vector<std::string>& names) {
    std::vector<std::string> merged = line.Hosts;
    for (const std::string& name : names) {
        if (std::find(merged.begin(), merged.end(), name) == merged.end()) {
            merged.push_back(name);
        }
    }
    return BuildLine(address, merged);
}

// Reads an open hosts file from its start, line by line, with Load's rules,
// through a buffer of its own, a little longer than the longest line. The
// buffer is never cleared, so a small file costs only the pages that it fills,
// and it stays below the size that malloc maps on its own.
class HostsReader {
public:
    HostsReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

    // The next line, without its line end; valid until the next call. False
    // at the end of the file and at the first failure, which error() tells.
    bool next(std::string_view& line) {
        for (;;) {
            const char* data = buf_.get();
            const void* lf =
                end_ > start_ ? std::memchr(data + start_, '\n', end_ - start_) : nullptr;
            size_t length = lf == nullptr
                                ? end_ - start_
                                : static_cast<size_t>(static_cast<const char*>(lf) - data) - start_;
            if (length > kMaxHostsLine) {
                tooLong_ = true;
                // Load reads the whole file before it splits it, so a read
                // error further on still wins.
                while (fill()) {
                    end_ = start_ = 0;
                }
                return false;
            }
            if (lf != nullptr || (eof_ && length > 0)) {
                line = std::string_view(data + start_, length);
                if (!line.empty() && line.back() == '\r') {
                    line.remove_suffix(1);
                }
                start_ += length + (lf != nullptr ? 1 : 0);
                return true;
            }
            if (eof_ || (!fill() && readError_)) {
                return false;
            }
        }
    }

    // The read error, else the line-too-long error, else none.
    Error error() const {
        if (readError_) {
            return readError_;
        }
        return tooLong_ ? Error("read " + path_ + ": line too long") : Error();
    }

private:
    static constexpr size_t kBuffer = kMaxHostsLine + 1 + 16 * 1024;

    // Moves the unfinished line to the front and reads more behind it; false
    // at the end of the file or on a read error. An unfinished line is at
    // most kMaxHostsLine long, or next() has stopped, so there is always room.
    bool fill() {
        if (!buf_) {
            buf_.reset(new char[kBuffer]);
        }
        if (start_ > 0) {
            std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        for (;;) {
            ssize_t n =
                ::pread(fd_, buf_.get() + end_, kBuffer - end_, static_cast<off_t>(offset_));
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

// Puts one line and its line feed.
bool PutLine(const std::function<bool(std::string_view)>& put, std::string_view raw) {
    return put(raw) && put("\n");
}

}  // namespace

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
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        return true;
    }
    // A scoped IPv6 address names its zone after "%"; inet_pton knows no zones.
    // A zone is an interface name or number: letters, digits, ".", "_", "-".
    size_t percent = s.find('%');
    if (percent != std::string::npos) {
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

Error Hosts::Add(const std::string& address, const std::vector<std::string>& names) {
    if (!IsIpAddress(address)) {
        return Error(QuoteValue(address) + " is an invalid IP address.");
    }
    auto found = std::find_if(Lines.begin(), Lines.end(),
                              [&](const HostsLine& line) { return CarriesAddress(line, address); });
    if (found == Lines.end()) {
        Lines.push_back(NewHostsLine(BuildLine(address, names)));
        return {};
    }
    *found = NewHostsLine(RebuiltLine(*found, address, names));
    return {};
}

Error Hosts::Flush() {
    Error err =
        WriteFileAtomicStream(Path, [this](const std::function<bool(std::string_view)>& put) {
            for (const HostsLine& line : Lines) {
                if (!PutLine(put, line.Raw)) {
                    break;
                }
            }
            return Error();
        });
    return err ? err : CheckReadable(Path);
}

std::pair<HostsFile, Error> HostsFile::Open(const std::string& path) {
    UniqueFd fd;
    if (Error err = OpenForReading(path, fd)) {
        return {HostsFile(path), err};
    }
    HostsReader reader(fd.get(), path);
    for (std::string_view line; reader.next(line);) {
    }
    Error err = reader.error();
    return {HostsFile(path, std::move(fd)), err};
}

Error HostsFile::Update(const std::string& address, const std::vector<std::string>& names) {
    if (!IsIpAddress(address)) {
        return Error(QuoteValue(address) + " is an invalid IP address.");
    }
    Error err = WriteFileAtomicStream(path_, [&](const std::function<bool(std::string_view)>& put) {
        HostsReader reader(fd_.get(), path_);
        bool replaced = false;
        for (std::string_view raw; reader.next(raw);) {
            bool ok = true;
            if (!replaced && RawCarriesAddress(raw, address)) {
                replaced = true;
                ok = PutLine(put, RebuiltLine(NewHostsLine(raw), address, names));
            } else {
                ok = PutLine(put, raw);
            }
            if (!ok) {
                return Error();
            }
        }
        if (Error e = reader.error()) {
            return e;
        }
        if (!replaced) {
            PutLine(put, BuildLine(address, names));
        }
        return Error();
    });
    return err ? err : CheckReadable(path_);
}

std::string HostsPath() {
    const char* fromEnv = std::getenv(paths::kHostsPathEnv);
    if (fromEnv != nullptr && *fromEnv != '\0') {
        return fromEnv;
    }
    return paths::kHosts;
}

std::pair<Hosts, Error> NewHosts(const std::string& path) {
    Hosts hosts{path, {}};
    Error err = hosts.Load();
    return {std::move(hosts), err};
}

std::pair<Hosts, Error> NewHosts() {
    return NewHosts(HostsPath());
}

}  // namespace tolvi
