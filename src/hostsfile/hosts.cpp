#include "hostsfile/hosts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "logging/logger.hpp"
#include "utils/fileio.hpp"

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
    size_t percent = s.find('%');
    if (percent != std::string::npos) {
        if (percent + 1 == s.size()) {
            return false;
        }
        s.resize(percent);
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

Error Hosts::Load() {
    std::string data;
    if (Error err = ReadFile(Path, data)) {
        return err;
    }
    std::vector<HostsLine> lines;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t lf = data.find('\n', pos);
        size_t end = lf == std::string::npos ? data.size() : lf;
        if (end - pos > kMaxHostsLine) {
            return Error("read " + Path + ": line too long");
        }
        std::string_view text(data.data() + pos, end - pos);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        lines.push_back(NewHostsLine(text));
        pos = lf == std::string::npos ? data.size() : lf + 1;
    }
    Lines = std::move(lines);
    return {};
}

Error Hosts::Add(const std::string& address, const std::vector<std::string>& names) {
    if (!IsIpAddress(address)) {
        return Error(QuoteValue(address) + " is an invalid IP address.");
    }
    auto found = std::find_if(Lines.begin(), Lines.end(), [&](const HostsLine& line) {
        return !line.IsComment() && !line.Raw.empty() && line.IP == address;
    });
    if (found == Lines.end()) {
        Lines.push_back(NewHostsLine(BuildLine(address, names)));
        return {};
    }
    std::vector<std::string> merged = found->Hosts;
    for (const std::string& name : names) {
        if (std::find(merged.begin(), merged.end(), name) == merged.end()) {
            merged.push_back(name);
        }
    }
    *found = NewHostsLine(BuildLine(address, merged));
    return {};
}

Error Hosts::Flush() {
    std::string content;
    for (const HostsLine& line : Lines) {
        content += line.Raw;
        content += '\n';
    }
    if (Error err = WriteFileAtomic(Path, content)) {
        return err;
    }
    return Load();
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
