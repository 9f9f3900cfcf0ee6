// The hosts editors: Add and Flush over loaded lines, and HostsFile's one
// pass over the open file.
#include <algorithm>
#include <functional>

#include "hostsfile/hosts.hpp"
#include "hostsfile/reader.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {

namespace {

using hostsfile::CheckReadable;
using hostsfile::HostsReader;
using hostsfile::NextRune;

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

// Puts one line and its line feed.
bool PutLine(const std::function<bool(std::string_view)>& put, std::string_view raw) {
    return put(raw) && put("\n");
}

}  // namespace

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

}  // namespace tolvi
