#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/fd.hpp"
#include "utils/paths.hpp"

namespace tolvi {

// The longest line Load accepts, counted before its line feed (a carriage
// return included).
inline constexpr size_t kMaxHostsLine = 65535;

// One line of the hosts file. Only Raw is ever written back.
struct HostsLine {
    std::string IP;                  // first field of an address line, else empty
    std::vector<std::string> Hosts;  // the other fields of an address line, else empty
    std::string Raw;                 // the line as read, without its line end
    Error Err;                       // "Bad hosts line: %q" when IP is not an address

    // True when Raw, trimmed of white space, begins with "#".
    bool IsComment() const;
};

// Classifies one raw line. Fields are split at runs of white space; blank
// and comment lines carry only Raw. On an address line everything behind the
// first field is a name, an inline "#" and the words after it included. Err
// is set, but IP and Hosts filled all the same, when the first field is not
// a valid address.
HostsLine NewHostsLine(std::string_view raw);

// True when text is a textual IPv4 address (dotted quad, no leading zeros) or
// IPv6 address (an IPv4 tail and a "%zone" suffix allowed, the zone non-empty
// and made of ASCII letters, digits, ".", "_" and "-"). Nothing is
// normalised: callers compare addresses as text.
bool IsIpAddress(std::string_view text);

// The loaded hosts file, owned by the operation that loaded it: the reference
// editor that HostsFile is checked against (see there).
struct Hosts {
    std::string Path;
    std::vector<HostsLine> Lines;

    // Reads Path line by line: a line ends at a line feed, one carriage
    // return before it (or at the end of the file) is dropped, a last line
    // without a line feed counts, an empty file has no lines. Errors:
    // "open PATH: reason", "read PATH: reason", and "read PATH: line too long"
    // for a line of more than kMaxHostsLine bytes. On error Lines is left as
    // it was.
    Error Load();

    // Maps address to names with the least change: the first non-comment
    // line whose IP equals address as text gets the missing names and is
    // rebuilt with single spaces in its place; with no such line a new line
    // is appended. Returns "%q is an invalid IP address." and changes nothing
    // when address is not an address.
    Error Add(const std::string& address, const std::vector<std::string>& names);

    // Replaces the file at Path whole (a symbolic link is followed; mode and
    // owner are kept) with every Raw followed by a line feed, then reads the
    // file back as Load does. Returns the write error or the read-back error.
    Error Flush();
};

// The hosts file edited in passes over the file instead of as HostsLine
// records, for hosts files of any size: memory stays a few hundred KiB and
// only a line that may carry the address is classified. Open and then Update
// give the same results, errors and file as NewHosts, Add and Flush.
//
// This is the editor the program runs (UpdateHosts). Hosts, with Load, Add
// and Flush, stays as the reference: it spells the rules out plainly, one
// record a line, and the unit tests and the hosts fuzz target check the
// streaming editor against it.
class HostsFile {
public:
    // Opens path and reads it through once as Load does, with Load's
    // errors; the file stays open for Update.
    static std::pair<HostsFile, Error> Open(const std::string& path);

    const std::string& path() const { return path_; }

    // Add and then Flush: the invalid-address error first, then one pass
    // over the open file straight into the replacement, then the read-back.
    // A read failure during the pass (the file changed under it) leaves the
    // file as it was and is returned.
    Error Update(const std::string& address, const std::vector<std::string>& names);

private:
    explicit HostsFile(std::string path, UniqueFd fd = {})
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;
};

// The hosts file path: $HOSTS_PATH when set and not empty, else /etc/hosts.
std::string HostsPath();

// A Hosts for path, loaded; the error is Load's.
std::pair<Hosts, Error> NewHosts(const std::string& path);
// NewHosts(HostsPath()).
std::pair<Hosts, Error> NewHosts();

}  // namespace tolvi
