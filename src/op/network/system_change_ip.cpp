#include "op/network/system_change_ip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "configuration/components.hpp"
#include "logging/logger.hpp"
#include "op/network/network_op.hpp"
#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"
#include "utils/shell.hpp"
#include "utils/spawn.hpp"
#include "utils/text.hpp"

namespace tolvi {

namespace {

constexpr std::string_view kFixedLines =
    "\n"
    "TYPE=Ethernet\n"
    "BOOTPROTO=static\n"
    "PEERDNS=yes\n"
    "PEERROUTES=yes\n"
    "DEFROUTE=yes\n"
    "IPV4_FAILURE_FATAL=no\n"
    "IPV6INIT=yes\n"
    "IPV6_AUTOCONF=yes\n"
    "IPV6_DEFROUTE=yes\n"
    "IPV6_PEERDNS=yes\n"
    "IPV6_PEERROUTES=yes\n"
    "IPV6_FAILURE_FATAL=no\n"
    "ONBOOT=yes\n"
    "MTU=1500\n";
static_assert(kFixedLines.size() == 222);

constexpr std::string_view kInterfacePrefix = "ifcfg-";
constexpr std::string_view kLoopbackFile = "ifcfg-lo";

// Addresses, masks and hardware addresses stay bare, as the network service
// expects to see them; anything else is quoted so that sourcing the file
// yields the value and nothing more.
std::string InterfaceValue(std::string_view value) {
    return ShellQuoteIfNeeded(value, ".:-/");
}

std::string InDir(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

std::string InterfaceFile(const std::string& scriptsDir, const std::string& name) {
    return InDir(scriptsDir, std::string(kInterfacePrefix) + name);
}

Error ListDir(const std::string& dir, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        return SysError("open", dir, errno);
    }
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(d.get());
        if (ent == nullptr) {
            if (errno != 0) {
                return SysError("readdirent", dir, errno);
            }
            break;
        }
        std::string_view name = ent->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    // std::string compares as unsigned bytes, which is the order wanted.
    std::sort(names.begin(), names.end());
    return {};
}

// Removes a file, link or empty directory.
Error RemoveEntry(const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
        return {};
    }
    int err = errno;
    if (err == EISDIR || err == EPERM) {
        if (::rmdir(path.c_str()) == 0) {
            return {};
        }
        if (errno != ENOTDIR) {
            err = errno;
        }
    }
    return SysError("remove", path, err);
}

constexpr std::string_view kApplyRecordText =
    "network apply under way: interface files, resolver file, network restart\n";

}  // namespace

bool applyRecordExists(const std::string& record) {
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0) {
        return true;
    }
    // A record that cannot be looked at might be there: applying again is
    // the safe side.
    return errno != ENOENT && errno != ENOTDIR;
}

Error writeApplyRecord(const std::string& record) {
    const std::string dir = DirName(record);
    // A guest without the state folder's parents (say, /var/lib) gets them as
    // the system would make them; the record's own folder is private.
    auto makeDir = [&dir] { return ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno; };
    int err = makeDir();
    if (err == ENOENT) {
        if (Error made = MakeDirs(DirName(dir), 0755)) {
            return made;
        }
        err = makeDir();
    }
    if (err != 0 && err != EEXIST) {
        return SysError("mkdir", dir, err);
    }
    return WriteFileAtomic(record, kApplyRecordText, 0600);
}

Error removeApplyRecord(const std::string& record) {
    if (::unlink(record.c_str()) != 0 && errno != ENOENT) {
        return SysError("remove", record, errno);
    }
    SyncDir(DirName(record));
    return {};
}

std::string getEtherName(std::size_t index) {
    return "eth" + std::to_string(index);
}

std::string generateNetworkScript(const NetworkInterface& entry, const std::string& name) {
    std::string text(kFixedLines);
    text += "NAME=" + InterfaceValue(name) + "\n";
    text += "DEVICE=" + InterfaceValue(name) + "\n";
    text += "HWADDR=" + InterfaceValue(entry.MacAddress) + "\n";
    text += "IPADDR=" + InterfaceValue(entry.Ipaddr);
    text += "\nNETMASK=" + InterfaceValue(entry.Netmask);
    if (entry.IsDefRoute) {
        text += "\nGATEWAY=" + InterfaceValue(entry.Gateway);
    }
    Log->info(text);
    return text;
}

bool validateEtherConf(const NetworkInterface& entry, std::size_t index,
                       const std::string& scriptsDir) {
    const std::string name = getEtherName(index);
    const std::string path = InterfaceFile(scriptsDir, name);
    auto [exists, statErr] = PathExists(path);
    if (!exists || statErr) {
        return false;
    }
    std::string content;
    if (Error err = ReadFile(path, content)) {
        WriteAll(STDOUT_FILENO, "File error: " + err.text() + "\n");
        return false;
    }
    return content == generateNetworkScript(entry, name);
}

Error cleanNetworkConfiguration(const std::string& scriptsDir) {
    Log->info("clean network");
    std::vector<std::string> names;
    if (Error err = ListDir(scriptsDir, names)) {
        return err;
    }
    std::erase_if(names, [](const std::string& n) {
        return !n.starts_with(kInterfacePrefix) || n == kLoopbackFile;
    });
    Log->info("All Files to Delete");
    for (const std::string& name : names) {
        Log->info(name);
        if (Error err = RemoveEntry(InDir(scriptsDir, name))) {
            return err;
        }
    }
    return {};
}

Error writeNetworkScript(const std::vector<NetworkInterface>& conf, const std::string& scriptsDir) {
    for (std::size_t i = 0; i < conf.size(); ++i) {
        const std::string name = getEtherName(i);
        if (Error err = WriteFileAtomic(InterfaceFile(scriptsDir, name),
                                        generateNetworkScript(conf[i], name), 0644)) {
            return err;
        }
    }
    return {};
}

std::string_view ResolverAddress(std::string_view entry) {
    return TrimSpace(entry);
}

std::string ResolverText(const std::vector<std::string>& dns) {
    std::string text;
    for (const std::string& entry : dns) {
        std::string_view address = ResolverAddress(entry);
        if (!address.empty()) {
            text += "nameserver ";
            text += address;
            text += '\n';
        }
    }
    return text;
}

Error writeDNS(const std::vector<std::string>& dns, const std::string& resolvConf) {
    return WriteFileAtomic(resolvConf, ResolverText(dns), 0644);
}

Error restartNetwork() {
    Log->info("restart network");
    SpawnResult result;
    if (Error err =
            Spawn({components::kSystemctl, "restart", components::kNetworkService}, result)) {
        return err;
    }
    if (std::string status = DescribeWaitStatus(result.waitStatus); !status.empty()) {
        return Error(status);
    }
    Log->info(ByteList{result.out});
    return {};
}

bool NetworkOp::networkIsAlreadySetForSystem(const NetworkPaths& where) const {
    for (std::size_t i = 0; i < Conf.size(); ++i) {
        if (!validateEtherConf(Conf[i], i, where.scriptsDir)) {
            return false;
        }
    }
    return true;
}

Error NetworkOp::systemChangeIp(const NetworkPaths& where) const {
    Log->info("systemChangeIp");
    // The interface files alone cannot tell an apply that stopped after the
    // last of them (resolver file or restart not done) from a finished one;
    // the record can.
    if (applyRecordExists(where.applyRecord)) {
        Log->info("unfinished apply found, applying again");
    } else if (networkIsAlreadySetForSystem(where)) {
        Log->info("already set for system, skip...");
        return {};
    } else if (Error err = writeApplyRecord(where.applyRecord)) {
        return err;
    }
    // Temporaries that a killed run left beside interface files, also of
    // interfaces that are no longer written.
    RemoveStaleTemporaries(
        where.scriptsDir, [](std::string_view base) { return base.starts_with(kInterfacePrefix); });
    if (Error err = cleanNetworkConfiguration(where.scriptsDir)) {
        return err;
    }
    if (Error err = writeNetworkScript(Conf, where.scriptsDir)) {
        return err;
    }
    if (Error err = writeDNS(DNS, where.resolvConf)) {
        return err;
    }
    if (Error err = restartNetwork()) {
        return err;
    }
    // A record left behind would make the next boot restart the network for
    // nothing, and it would say less than the truth afterwards; ending for
    // retry keeps "record present" meaning "redo the apply".
    return removeApplyRecord(where.applyRecord);
}

}  // namespace tolvi
