#include "op/network/set_network.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "configuration/components.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"

namespace tolvi {

namespace {

constexpr char kSedDelim = '|';

// Syncs whatever the edit gave, and ends with the edit's status so that a
// failed edit shows in the command's logged result.
constexpr const char* kSyncKeepingStatus = "status=$?\n/bin/sync\nexit $status\n";

// The text to put between single quotes of a shell word so that bash reads
// back exactly text.
std::string InsideSingleQuotes(std::string_view text) {
    std::string quoted = ShellQuote(text);
    return quoted.substr(1, quoted.size() - 2);
}

// Replaces each placeholder at every place in one pass over the template, so
// that a value that happens to contain a placeholder's name is left as it is.
std::string Expand(std::string_view tmpl,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (tmpl.substr(i).starts_with(name)) {
                out += value;
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out += tmpl[i++];
        }
    }
    return out;
}

// A sed command, single-quoted, that replaces each whole line beginning with
// key by "key = " and the placeholder.
std::string ReplaceLineCommand(std::string_view key, std::string_view placeholder) {
    std::string expr = "s";
    expr += kSedDelim;
    expr += '^';
    expr += SedLiteralRegex(key, kSedDelim);
    expr += ".*";
    expr += kSedDelim;
    expr += SedReplacement(std::string(key) + components::kPropertySeparator, kSedDelim);
    expr += placeholder;
    expr += kSedDelim;
    return "/bin/sed -i '" + InsideSingleQuotes(expr) + "' FILE_PATH.bak";
}

// A value for a placeholder inside the single-quoted replacement of a sed s
// command.
std::string SedValue(std::string_view value) {
    return InsideSingleQuotes(SedReplacement(value, kSedDelim));
}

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

// The resolver file keeps an entry without its surrounding white space.
std::string_view TrimResolverEntry(std::string_view s) {
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const std::size_t first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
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
        if (const char* why = Unwritable(TrimResolverEntry(op.DNS[i]))) {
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

std::string ManagementIpScript(const std::string& mgmtIp, const std::string& consoleProxyIp,
                               const std::string& properties) {
    // The backup replaces the properties file only when it was copied and
    // edited in full; a failed step leaves the old file in place.
    const std::string tmpl =
        "\n/bin/cp -f FILE_PATH FILE_PATH.bak &&\n" +
        ReplaceLineCommand(components::kKeyManagementIp, "IP_ADDRESS") + " &&\n" +
        ReplaceLineCommand(components::kKeyConsoleProxy, "CONSOLE_PROXY_ADDRESS") +
        " &&\n/bin/mv -f FILE_PATH.bak FILE_PATH\n" + kSyncKeepingStatus;
    return Expand(tmpl, {{"IP_ADDRESS", SedValue(mgmtIp)},
                         {"CONSOLE_PROXY_ADDRESS", SedValue(consoleProxyIp)},
                         {"FILE_PATH", ShellQuote(properties)}});
}

std::string TimeServersScript(const std::vector<std::string>& servers,
                              const std::string& properties) {
    const std::string path = ShellQuote(properties);
    std::string script = Expand(
        "\n/bin/cp -f FILE_PATH FILE_PATH.bak &&\n"
        "/bin/sed -i '/^" +
            InsideSingleQuotes(SedLiteralRegex(components::kKeyChronyPrefix, '/')) +
            "/d' FILE_PATH.bak &&\n",
        {{"FILE_PATH", path}});
    if (!servers.empty()) {
        // Appended lines must not run on from a last line without a line end.
        script +=
            Expand("{ [ -z \"$(/bin/tail -c 1 FILE_PATH.bak)\" ] || echo >> FILE_PATH.bak; } &&\n",
                   {{"FILE_PATH", path}});
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        std::string line = components::kKeyChronyPrefix + std::to_string(i) +
                           components::kPropertySeparator + servers[i];
        script += "echo " + ShellQuote(line) + " >> " + path + ".bak &&\n";
    }
    script += Expand("\n/bin/mv -f FILE_PATH.bak FILE_PATH\n", {{"FILE_PATH", path}});
    script += kSyncKeepingStatus;
    return script;
}

void setManagementIp(const std::string& mgmtIp, const std::string& consoleProxyIp,
                     const std::string& properties) {
    ExecCmd(ManagementIpScript(mgmtIp, consoleProxyIp, properties));
}

void setTimeServers(const std::vector<std::string>& servers, const std::string& properties) {
    ExecCmd(TimeServersScript(servers, properties));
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
