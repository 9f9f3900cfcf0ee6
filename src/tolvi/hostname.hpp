#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "utils/paths.hpp"

namespace tolvi {

// "hostnamectl set-hostname NAME --static --transient" for the management
// host name.
std::string hostnameCommand();

// "/bin/grep -q -F 'NEEDLE' PATH || echo 'LINE' >> PATH": appends LINE as a
// line of path unless needle occurs anywhere in the file (even inside a longer
// word). With lineEndFirst, for a file whose last line has no line end, the
// append is "printf '\n%s\n' 'LINE'", so the new line never fuses with the
// last one. The append follows links and touches no other file. PATH is
// quoted for the shell only when it holds more than letters, digits and
// "/._-".
std::string appendLineCommand(std::string_view needle, std::string_view line,
                              const std::string& path, bool lineEndFirst = false);

// appendLineCommand for "127.0.0.1 NAME", with the management host name as
// the needle.
std::string hostsLineCommand(const std::string& hostsPath = paths::kHosts,
                             bool lineEndFirst = false);

// Runs command(lineEndFirst) through ExecCmd, with lineEndFirst set when the
// final target of path (links followed) is a regular file whose last byte is
// not a line end; an empty or missing file takes the plain append. An append
// that failed halfway (no room left, say) leaves the file longer but without
// a final line end: it is then cut back to its old length, so no half line
// stays behind. A failed cut is logged at error.
void execLineAppend(const std::string& path,
                    const std::function<std::string(bool lineEndFirst)>& command);

// The loopback line for the management host name, through execLineAppend.
void addHostsLine(const std::string& hostsPath = paths::kHosts);

// Runs both host-name steps; their results are ignored.
void setHostname(const std::string& hostsPath = paths::kHosts);

}  // namespace tolvi
