/*
 * Holds the inputs of one worked boot and the results that end-to-end tests compare a boot's
 * output against. The message, properties and hosts inputs are read from the source tree each time
 * they are asked for. The expected interface files, resolver, properties and hosts contents are
 * fixed strings. The properties and hosts texts also have intermediate forms, so that a run
 * stopped part way can be checked.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The worked example: the sample message, properties file and hosts file in
// examples/, and what one boot makes of them.
namespace tolvi::testing::example {

inline constexpr const char* kPort = "/dev/virtio-ports/orvane-ha-agent.vport";
inline constexpr const char* kProperties =
    "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties";
inline constexpr const char* kPropertiesDir =
    "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes";
inline constexpr const char* kScripts = "/etc/sysconfig/network-scripts/";

// Reads a file under TOLVI_SOURCE_DIR whole, in binary mode so bytes come back unchanged; a file
// that cannot be opened yields an empty string.
inline std::string SourceFile(const std::string& relative) {
    std::ifstream in(std::string(TOLVI_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string Message() {
    return SourceFile("examples/boot-setup.json");
}
inline std::string PropertiesBefore() {
    return SourceFile("examples/orvane.properties");
}
inline std::string HostsBefore() {
    return SourceFile("examples/hosts");
}

// The shared head of both interface files: it starts with a newline, and each file then ends on
// its last key with no newline after it.
inline const std::string kFixedLines =
    "\nTYPE=Ethernet\nBOOTPROTO=static\nPEERDNS=yes\nPEERROUTES=yes\nDEFROUTE=yes\n"
    "IPV4_FAILURE_FATAL=no\nIPV6INIT=yes\nIPV6_AUTOCONF=yes\nIPV6_DEFROUTE=yes\nIPV6_PEERDNS=yes\n"
    "IPV6_PEERROUTES=yes\nIPV6_FAILURE_FATAL=no\nONBOOT=yes\nMTU=1500\n";

inline const std::string kEth0 = kFixedLines +
                                 "NAME=eth0\nDEVICE=eth0\nHWADDR=52:54:00:12:34:56\n"
                                 "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.1";
// Unlike eth0, eth1 has no GATEWAY line.
inline const std::string kEth1 = kFixedLines +
                                 "NAME=eth1\nDEVICE=eth1\nHWADDR=52:54:00:65:43:21\n"
                                 "IPADDR=198.51.100.20\nNETMASK=255.255.255.0";
inline const std::string kResolvAfter = "nameserver 192.0.2.53\n";

// Differs from the between-edits text only in the chrony lines, where the second edit replaces one
// server with two.
inline const std::string kPropertiesAfter =
    "# Management service settings\n"
    "DB.url = jdbc:mysql://10.0.0.5:3306\n"
    "DB.user = orvane\n"
    "CloudBus.serverIp.0 = 10.0.0.5\n"
    "CloudBus.rabbitmqUsername = orvane\n"
    "CloudBus.rabbitmqPassword = example-only\n"
    "management.server.ip = 192.0.2.10\n"
    "consoleProxyOverriddenIp = 203.0.113.7\n"
    "chrony.serverIp.0 = 192.0.2.123\n"
    "chrony.serverIp.1 = 198.51.100.123\n";

// Between the two properties edits: the addresses are in, the time servers
// not yet.
inline const std::string kPropertiesBetweenEdits =
    "# Management service settings\n"
    "DB.url = jdbc:mysql://10.0.0.5:3306\n"
    "DB.user = orvane\n"
    "CloudBus.serverIp.0 = 10.0.0.5\n"
    "CloudBus.rabbitmqUsername = orvane\n"
    "CloudBus.rabbitmqPassword = example-only\n"
    "management.server.ip = 192.0.2.10\n"
    "consoleProxyOverriddenIp = 203.0.113.7\n"
    "chrony.serverIp.0 = 203.0.113.50\n";

// After the host-name step, before the public address is mapped.
inline const std::string kHostsWithLoopback =
    "127.0.0.1   localhost localhost.localdomain\n"
    "::1         localhost localhost.localdomain\n"
    "127.0.0.1 orvanemgmt\n";

// The final hosts text appends a line that maps eth0's address to the management host name after
// the loopback line.
inline const std::string kHostsAfter = kHostsWithLoopback + "192.0.2.10 orvanemgmt\n";

}  // namespace tolvi::testing::example
