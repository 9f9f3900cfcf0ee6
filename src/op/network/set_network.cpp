#include "op/network/set_network.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "configuration/components.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "op/network/system_change_ip.hpp"
#include "utils/fd.hpp"
#include "utils/fileio.hpp"

namespace tolvi {

namespace {

// Why value cannot stand in a file that is read line by line, or null when
// it can. A line end would start a line of the value's choosing; other
// control characters (tab, escape, DEL, ...) are no part of an address and
// some readers act on them.
const char* Unwritable(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        return " holds a NUL byte";
    }
    if (value.find_first_of("\r\n") != std::string_view::npos) {
        return " holds a line end";
    }
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return " holds a control character";
        }
    }
    return nullptr;
}

// Why value cannot stand in the properties file, or null when it can: its
// reader joins the next line to a value ending in a backslash and decodes
// escapes inside values.
const char* UnwritableProperty(std::string_view value) {
    if (const char* why = Unwritable(value)) {
        return why;
    }
    if (value.find('\\') != std::string_view::npos) {
        return " holds a backslash";
    }
    return nullptr;
}

std::string Indexed(const char* field, std::size_t i) {
    return std::string(field) + "[" + std::to_string(i) + "]";
}

}  // namespace

Error checkWritableValues(const NetworkOp& op) {
    if (op.Conf.size() > kMaxInterfaces) {
        return Error("Conf holds " + std::to_string(op.Conf.size()) + " interfaces, more than " +
                     std::to_string(kMaxInterfaces));
    }
    bool mgmtSeen = false;
    for (std::size_t i = 0; i < op.Conf.size(); ++i) {
        const NetworkInterface& e = op.Conf[i];
        // The management address goes into the properties file as well.
        const bool mgmt = e.IsMgmt && !mgmtSeen;
        mgmtSeen = mgmtSeen || e.IsMgmt;
        const std::pair<const char*, const char*> written[] = {
            {"MacAddress", Unwritable(e.MacAddress)},
            {"Ipaddr", mgmt ? UnwritableProperty(e.Ipaddr) : Unwritable(e.Ipaddr)},
            {"Netmask", Unwritable(e.Netmask)},
            {"Gateway", e.IsDefRoute ? Unwritable(e.Gateway) : nullptr},
        };
        for (const auto& [name, why] : written) {
            if (why != nullptr) {
                return Error(Indexed("Conf", i) + "." + name + why);
            }
        }
    }
    for (std::size_t i = 0; i < op.DNS.size(); ++i) {
        if (const char* why = Unwritable(ResolverAddress(op.DNS[i]))) {
            return Error(Indexed("DNS", i) + why);
        }
    }
    for (std::size_t i = 0; i < op.ChronyServers.size(); ++i) {
        if (const char* why = UnwritableProperty(op.ChronyServers[i])) {
            return Error(Indexed("ChronyServers", i) + why);
        }
    }
    if (const char* why = UnwritableProperty(op.ConsoleProxyOverriddenIP)) {
        return Error(std::string("ConsoleProxyOverriddenIP") + why);
    }
    return {};
}

Error checkEmptyFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return SysError("stat", path, errno);
    }
    if (st.st_size != 0) {
        return {};
    }
    return Error(path + " is empty");
}

namespace {

// Reads a properties file through its links. Anything but a regular file is
// refused before a byte is read: a named pipe would block the read, and a
// device or folder is no properties file.
Error ReadProperties(const std::string& path, std::string& out) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) {
        return SysError("open", path, errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error(path + " is not a regular file");
    }
    return ReadToEnd(file.get(), path, out);
}

// Calls edit on each line of content (the bytes between line feeds; a last
// line without a line feed counts too) and joins what it keeps, each kept
// line with its own line feed when it had one.
template <class Edit>
std::string EditLines(std::string_view content, Edit edit) {
    std::string out;
    out.reserve(content.size());
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        const bool ended = end != std::string_view::npos;
        if (!ended) {
            end = content.size();
        }
        std::string line(content.substr(at, end - at));
        if (edit(line)) {
            out += line;
            if (ended) {
                out += '\n';
            }
        }
        at = ended ? end + 1 : end;
    }
    return out;
}

std::string PropertyLine(std::string_view key, std::string_view value) {
    return std::string(key) + components::kPropertySeparator + std::string(value);
}

// Reads the properties file, hands its content to change, and replaces the
// file whole with the result. Failures are logged at error under who.
template <class Change>
void EditProperties(const char* who, const std::string& path, Change change) {
    std::string content;
    Error err = ReadProperties(path, content);
    if (!err) {
        err = WriteFileAtomic(path, change(content));
    }
    if (err) {
        Log->error(Error::Wrap(who, err));
    }
}

}  // namespace

void setManagementIp(const std::string& mgmtIp, const std::string& consoleProxyIp,
                     const std::string& properties) {
    const std::string mgmtLine = PropertyLine(components::kKeyManagementIp, mgmtIp);
    const std::string proxyLine = PropertyLine(components::kKeyConsoleProxy, consoleProxyIp);
    Log->info("setManagementIp", properties, mgmtLine, proxyLine);
    EditProperties("setManagementIp", properties, [&](std::string_view content) {
        return EditLines(content, [&](std::string& line) {
            if (line.starts_with(components::kKeyManagementIp)) {
                line = mgmtLine;
            } else if (line.starts_with(components::kKeyConsoleProxy)) {
                line = proxyLine;
            }
            return true;
        });
    });
}

void setTimeServers(const std::vector<std::string>& servers, const std::string& properties) {
    std::string lines;
    std::string shown;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::string line =
            PropertyLine(components::kKeyChronyPrefix + std::to_string(i), servers[i]);
        lines += line + '\n';
        shown += (i == 0 ? "" : " ") + line;
    }
    Log->info("setTimeServers", properties, servers.empty() ? "no time servers" : shown);
    EditProperties("setTimeServers", properties, [&](std::string_view content) {
        std::string out = EditLines(content, [](const std::string& line) {
            return !line.starts_with(components::kKeyChronyPrefix);
        });
        // Appended lines must not run on from a last line without a line end.
        if (!lines.empty() && !out.empty() && out.back() != '\n') {
            out += '\n';
        }
        return out + lines;
    });
}

Error NetworkOp::SetNetwork(const NetworkPaths& where) const {
    Log->info("SetNetwork");
    // A value that cannot reach its file exactly stops the apply before
    // anything is changed.
    if (Error err = checkWritableValues(*this)) {
        return err;
    }
    if (Error err = systemChangeIp(where)) {
        return err;
    }
    if (Error err = checkEmptyFileSize(where.properties)) {
        return err;
    }
    const std::string mgmtIp = getMgmtIp();
    setManagementIp(mgmtIp, ConsoleProxyOverriddenIP, where.properties);
    setTimeServers(ChronyServers, where.properties);
    return checkEmptyFileSize(where.properties);
}

}  // namespace tolvi
