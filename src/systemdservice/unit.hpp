#pragma once

#include <string>
#include <string_view>

namespace tolvi {

// The service unit template; every "Tolvi_Filename" in it stands for the
// program name. It starts with an empty line, and the "After=" line ends with
// a blank.
inline constexpr std::string_view kServiceFileTemplate =
    "\n[Unit]\nDescription=tolvi service\nAfter=syslog.target network.target \n"
    "Before=shutdown.target reboot.target halt.target\n\n[Service]\nUser=root\nGroup=root\n"
    "ExecStart=/usr/local/bin/Tolvi_Filename -k\nRestart=always\nRestartSec=3\n"
    "TimeoutStartSec=10\nTimeoutStopSec=10\n\n[Install]\nWantedBy=multi-user.target\n";

// The template with every "Tolvi_Filename" replaced by fileName.
std::string ServiceFileContent(std::string_view fileName);

// The unit text of the installed service, which runs /usr/local/bin/tolvi -k.
std::string ServiceFileContent_tolvi();

}  // namespace tolvi
