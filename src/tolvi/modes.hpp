#pragma once

#include <string>
#include <vector>

namespace tolvi {

// What start-up found before the options are read.
struct Startup {
    std::vector<std::string> args;  // the command line, program word first (may be empty)
    std::string exePath;            // /proc/self/exe, lexically normalised; empty if unreadable
    std::string unitText;           // the service unit text
};
const Startup& StartupInfo();
Startup& MutableStartupInfo();

// The run modes, each called by entry() with no arguments.
void doShowHelp();
void doShowVersion();
void doConfigurateSystem();
void doInstall();
void doUninstall();
[[noreturn]] void doRunAgent();

// Shared by the agent and the HA preparation: the management host name as
// static and transient host name, and its loopback line in the hosts file.
void doSetHostname();

}  // namespace tolvi
