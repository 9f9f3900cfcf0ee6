#pragma once

// Every path of the system that the program reads or writes. Operations take
// the paths they touch as parameters defaulting to these, so tests can point
// them at a temporary folder.

namespace tolvi::paths {

// Logging.
inline constexpr const char* kLogDir = "/var/log/k/";
inline constexpr const char* kLogName = "k.log";
inline constexpr const char* kLogrotateDir = "/etc/logrotate.d/";

// Host channel.
inline constexpr const char* kVirtioPort = "/dev/virtio-ports/orvane-ha-agent.vport";

// Network configuration.
inline constexpr const char* kNetworkScriptsDir = "/etc/sysconfig/network-scripts/";
inline constexpr const char* kResolvConf = "/etc/resolv.conf";
inline constexpr const char* kHosts = "/etc/hosts";
inline constexpr const char* kHostsPathEnv = "HOSTS_PATH";
// The record of an apply under way: present from before the first interface
// file changes until the network restart has succeeded.
inline constexpr const char* kApplyRecordDir = "/var/lib/tolvi/";
inline constexpr const char* kApplyRecord = "/var/lib/tolvi/apply-pending";

// The management service's properties file.
inline constexpr const char* kProperties =
    "/usr/local/orvane/apache-tomcat/webapps/orvane/WEB-INF/classes/orvane.properties";

// Self-installation.
inline constexpr const char* kUnitFile = "/etc/systemd/system/tolvi.service";
inline constexpr const char* kInstalledExe = "/usr/local/bin/tolvi";
// The copy step names the target with two slashes; it is the same file.
inline constexpr const char* kInstallCopyTarget = "/usr/local/bin//tolvi";
inline constexpr const char* kGrubDefaults = "/etc/default/grub";
// Generated into a private scratch file beside it, then renamed over it.
inline constexpr const char* kGrubConfig = "/boot/grub2/grub.cfg";

// HA preparation.
inline constexpr const char* kRabbitMnesia = "/var/lib/rabbitmq/mnesia/";

// The running executable.
inline constexpr const char* kSelfExe = "/proc/self/exe";

inline constexpr const char* kDevNull = "/dev/null";

}  // namespace tolvi::paths
