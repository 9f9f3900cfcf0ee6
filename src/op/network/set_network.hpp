#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/paths.hpp"

// The property edits of the apply sequence.
namespace tolvi {

struct NetworkOp;

// The most interfaces a message may bring: each one is a file that every
// later boot compares, so a reply full of empty entries would keep the agent
// busy past its watchdog.
inline constexpr std::size_t kMaxInterfaces = 256;

// Empty when Conf holds at most kMaxInterfaces entries and every value that
// the apply writes can reach its file exactly; otherwise "Conf holds N
// interfaces, more than 256", or names the first value that cannot, as
// "FIELD holds a NUL byte" (no command line and no sourced file can carry
// one), "FIELD holds a line end" (its file would read it as two lines, the
// second a setting of its own), "FIELD holds a control character" (any other
// byte below 0x20, or DEL) or, for the three properties values, "FIELD holds
// a backslash" (the properties reader joins lines and decodes escapes at
// one). Resolver entries are judged as the resolver file gets them, trimmed.
// FIELD reads like "Conf[0].MacAddress" or "DNS[1]".
Error checkWritableValues(const NetworkOp& op);

// Empty when the file at path (links followed) exists and is not empty;
// otherwise "stat PATH: REASON" or "PATH is empty".
Error checkEmptyFileSize(const std::string& path);

// Sets management.server.ip and consoleProxyOverriddenIp in the properties
// file: every line that begins with the key (bytes compared at the start of
// the line, so a longer key such as management.server.ipv6 too) is replaced
// whole by "KEY = VALUE"; other bytes of the file stay as they are. The file
// is read through its links and replaced whole with WriteFileAtomic (owner
// and mode kept, no fixed scratch name). A path whose final target is not a
// regular file is refused. Logs "setManagementIp PATH LINE LINE" at info
// first, and a failure at error ("setManagementIp: CAUSE"); the caller is not
// told.
void setManagementIp(const std::string& mgmtIp, const std::string& consoleProxyIp,
                     const std::string& properties = paths::kProperties);

// Removes every line that begins with chrony.serverIp. and appends
// "chrony.serverIp.N = VALUE" for each server, after a line end when the
// last line has none. Written and logged as setManagementIp does
// ("setTimeServers PATH LINE..." or "setTimeServers PATH no time servers").
void setTimeServers(const std::vector<std::string>& servers,
                    const std::string& properties = paths::kProperties);

}  // namespace tolvi
