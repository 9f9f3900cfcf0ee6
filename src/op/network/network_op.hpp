#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/network_interface.hpp"
#include "utils/error.hpp"
#include "utils/paths.hpp"

namespace tolvi {

// Where the apply sequence reads and writes; tests point these at a
// temporary folder.
struct NetworkPaths {
    std::string scriptsDir = paths::kNetworkScriptsDir;  // ends with '/'
    std::string resolvConf = paths::kResolvConf;
    std::string properties = paths::kProperties;
    // Its folder is made (0700) when missing.
    std::string applyRecord = paths::kApplyRecord;
};

// The boot-setup information. The entry at index N of Conf is interface ethN.
struct NetworkOp {
    std::vector<NetworkInterface> Conf;
    std::vector<std::string> DNS;
    std::vector<std::string> ChronyServers;
    std::string ConsoleProxyOverriddenIP;

    bool operator==(const NetworkOp&) const = default;

    // The first entry with IsMgmt, copied; none when there is none.
    std::optional<NetworkInterface> getMgmtNw() const;
    // Ipaddr of the management interface, empty when there is none.
    std::string getMgmtIp() const;
    // Ipaddr of the first entry with IsDefRoute, empty when there is none.
    std::string getPublicIp() const;

    // The apply sequence: the value check (checkWritableValues), then
    // systemChangeIp (interface files, resolver file, network restart, under
    // the apply record), then the properties file, checked for emptiness
    // before and after its two edits. Returns the first error.
    Error SetNetwork(const NetworkPaths& where = {}) const;

    // Interface and resolver files and the network restart, unless every
    // interface file already matches and no earlier apply was left
    // unfinished (where.applyRecord exists from before the first file
    // changes until the restart has succeeded).
    Error systemChangeIp(const NetworkPaths& where = {}) const;
    bool networkIsAlreadySetForSystem(const NetworkPaths& where = {}) const;

    // Maps the public address to hostname in the hosts file (HOSTS_PATH or
    // /etc/hosts).
    Error UpdateHosts(const std::string& hostname) const;
};

// Decodes the boot-setup message; none (after an info line with the reader's
// reason) when it does not decode.
std::optional<NetworkOp> FromString(std::string_view text);

}  // namespace tolvi
