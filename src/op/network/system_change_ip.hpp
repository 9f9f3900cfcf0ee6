#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "configuration/network_interface.hpp"
#include "utils/error.hpp"
#include "utils/paths.hpp"

// The steps of systemChangeIp, each taking the paths it touches.
namespace tolvi {

// "eth" followed by index in decimal.
std::string getEtherName(std::size_t index);

// The interface file text for entry under name: the fixed lines, then NAME,
// DEVICE, HWADDR, IPADDR, NETMASK and, for a default-route entry, GATEWAY,
// with no line end after the last value. A value that is not made only of
// letters, digits and ".:-/" is written shell-quoted, so that the network
// service, which sources the file, reads exactly the value and runs nothing.
// Logs the text at info.
std::string generateNetworkScript(const NetworkInterface& entry, const std::string& name);

// True when the interface file of entry number index exists and holds exactly
// generateNetworkScript's text. A file that exists but cannot be read gives
// "File error: REASON" on standard output and false.
bool validateEtherConf(const NetworkInterface& entry, std::size_t index,
                       const std::string& scriptsDir = paths::kNetworkScriptsDir);

// Removes every entry of scriptsDir whose name begins with "ifcfg-", except
// "ifcfg-lo", in ascending byte order of the names, logging each bare name.
// Returns the listing's error, or the first removal's error (later names are
// left alone).
Error cleanNetworkConfiguration(const std::string& scriptsDir = paths::kNetworkScriptsDir);

// Writes one interface file per entry of conf (0644 when new), each replaced
// whole. Returns the first write error; later entries are not written.
Error writeNetworkScript(const std::vector<NetworkInterface>& conf,
                         const std::string& scriptsDir = paths::kNetworkScriptsDir);

// The address a resolver entry stands for: the entry without its surrounding
// ASCII white space. The value check and ResolverText both judge this text.
std::string_view ResolverAddress(std::string_view entry);

// The resolver text: "nameserver ADDRESS\n" for each entry whose
// ResolverAddress is not empty, in order; empty when there is none.
std::string ResolverText(const std::vector<std::string>& dns);

// Replaces resolvConf whole with ResolverText(dns) (0644 when new), even when
// the text is empty.
Error writeDNS(const std::vector<std::string>& dns,
               const std::string& resolvConf = paths::kResolvConf);

// Whether the record of an unfinished apply is there. A record whose
// existence cannot be told counts as there.
bool applyRecordExists(const std::string& record = paths::kApplyRecord);

// Writes the record whole, making its folder (0700) when missing. Errors:
// "mkdir DIR: reason" or those of WriteFileAtomic.
Error writeApplyRecord(const std::string& record = paths::kApplyRecord);

// Removes the record (a missing one is fine) and syncs its folder. Error:
// "remove PATH: reason".
Error removeApplyRecord(const std::string& record = paths::kApplyRecord);

// Runs "systemctl restart network" directly (no shell) and logs its standard
// output as a byte list. Returns the start failure or "exit status N".
Error restartNetwork();

}  // namespace tolvi
