#pragma once

// The outside components the program relies on: the service manager's units
// and the management service's properties file. Every command line that names
// one of them is built from these constants.

namespace tolvi::components {

// Service manager units.
inline constexpr const char* kSelfUnit = "tolvi";
inline constexpr const char* kManagementUnit = "orvane.service";
inline constexpr const char* kBrokerUnit = "rabbitmq-server.service";
inline constexpr const char* kNetworkManagerUnit = "NetworkManager.service";
inline constexpr const char* kSerialConsoleUnit = "serial-getty@ttyS0.service";
inline constexpr const char* kNetworkService = "network";

// Programs run directly or through bash.
inline constexpr const char* kSystemctl = "systemctl";
inline constexpr const char* kRabbitmqctl = "rabbitmqctl";
inline constexpr const char* kHostnamectl = "hostnamectl";
inline constexpr const char* kGrubMkconfig = "grub2-mkconfig";

// Boot loader defaults: the kernel flags that installing swaps for the
// serial console, on the kernel command line key.
inline constexpr const char* kGrubCmdlineKey = "GRUB_CMDLINE_LINUX=";
inline constexpr const char* kGrubQuietFlags = "rhgb quiet";
inline constexpr const char* kSerialConsoleArg = "console=ttyS0,115200";

// The broker account that the properties file names.
inline constexpr const char* kBrokerAdminTag = "administrator";

// Properties file: lines are key, " = ", value.
inline constexpr const char* kPropertySeparator = " = ";
inline constexpr const char* kKeyManagementIp = "management.server.ip";
inline constexpr const char* kKeyConsoleProxy = "consoleProxyOverriddenIp";
inline constexpr const char* kKeyChronyPrefix = "chrony.serverIp.";
inline constexpr const char* kKeyDbUrl = "DB.url";
inline constexpr const char* kKeyBusServerIp = "CloudBus.serverIp.0";
inline constexpr const char* kKeyRabbitUser = "CloudBus.rabbitmqUsername";
inline constexpr const char* kKeyRabbitPassword = "CloudBus.rabbitmqPassword";
// Values the HA preparation writes.
inline constexpr const char* kLocalDbUrl = "jdbc:mysql://127.0.0.1:3306";
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// The fixed single-label host name of the management node.
inline constexpr const char* kManagementHostname = "orvanemgmt";

}  // namespace tolvi::components
