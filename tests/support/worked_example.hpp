#pragma once

#include <string>

// The worked example: the sample message, properties file and hosts file in
// examples/, and what one boot makes of them. The texts that tests compare
// with are inline here, so that a test's own constants built from them at
// namespace scope are made after them.
namespace tolvi::testing::example {

// Paths inside the agent's machine.
inline constexpr const char* kPort = "/dev/virtio-ports/orvane-ha-agent.vport";
inline constexpr const char* kProperties =
    "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties";
inline constexpr const char* kPropertiesDir =
    "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes";
inline constexpr const char* kScripts = "/etc/sysconfig/network-scripts/";

// The file at relative to the source tree; empty when it cannot be read.
std::string SourceFile(const std::string& relative);

// The boot-setup message of two interfaces, as examples/ holds it.
std::string Message();
// The same message on one line, without the blanks between its tokens.
std::string MessageOnOneLine();
// The files the boot starts from.
std::string PropertiesBefore();
std::string HostsBefore();

// The lines every interface file starts with.
inline const std::string kFixedLines =
    "\nTYPE=Ethernet\nBOOTPROTO=static\nPEERDNS=yes\nPEERROUTES=yes\nDEFROUTE=yes\n"
    "IPV4_FAILURE_FATAL=no\nIPV6INIT=yes\nIPV6_AUTOCONF=yes\nIPV6_DEFROUTE=yes\nIPV6_PEERDNS=yes\n"
    "IPV6_PEERROUTES=yes\nIPV6_FAILURE_FATAL=no\nONBOOT=yes\nMTU=1500\n";

inline const std::string kEth0 = kFixedLines +
                                 "NAME=eth0\nDEVICE=eth0\nHWADDR=52:54:00:12:34:56\n"
                                 "IPADDR=192.0.2.10\nNETMASK=255.255.255.0\nGATEWAY=192.0.2.1";
inline const std::string kEth1 = kFixedLines +
                                 "NAME=eth1\nDEVICE=eth1\nHWADDR=52:54:00:65:43:21\n"
                                 "IPADDR=198.51.100.20\nNETMASK=255.255.255.0";
inline const std::string kResolvAfter = "nameserver 192.0.2.53\n";

// What an earlier boot with other values left.
inline const std::string kOldEth0 = kFixedLines +
                                    "NAME=eth0\nDEVICE=eth0\nHWADDR=52:54:00:aa:bb:cc\n"
                                    "IPADDR=10.0.0.10\nNETMASK=255.0.0.0\nGATEWAY=10.0.0.1";
inline const std::string kOldResolv = "nameserver 10.0.0.53\n";

// The properties lines before the ones the boot sets, which it keeps.
inline const std::string kPropertiesKept =
    "# Management service settings\n"
    "DB.url = jdbc:mysql://10.0.0.5:3306\n"
    "DB.user = orvane\n"
    "CloudBus.serverIp.0 = 10.0.0.5\n"
    "CloudBus.rabbitmqUsername = orvane\n"
    "CloudBus.rabbitmqPassword = example-only\n";

inline const std::string kPropertiesAfter = kPropertiesKept +
                                            "management.server.ip = 192.0.2.10\n"
                                            "consoleProxyOverriddenIp = 203.0.113.7\n"
                                            "chrony.serverIp.0 = 192.0.2.123\n"
                                            "chrony.serverIp.1 = 198.51.100.123\n";

// Between the two properties edits: the addresses are in, the time servers
// not yet.
inline const std::string kPropertiesBetweenEdits = kPropertiesKept +
                                                   "management.server.ip = 192.0.2.10\n"
                                                   "consoleProxyOverriddenIp = 203.0.113.7\n"
                                                   "chrony.serverIp.0 = 203.0.113.50\n";

// After the host-name step, before the public address is mapped.
inline const std::string kHostsWithLoopback =
    "127.0.0.1   localhost localhost.localdomain\n"
    "::1         localhost localhost.localdomain\n"
    "127.0.0.1 orvanemgmt\n";

inline const std::string kHostsAfter = kHostsWithLoopback + "192.0.2.10 orvanemgmt\n";

}  // namespace tolvi::testing::example
