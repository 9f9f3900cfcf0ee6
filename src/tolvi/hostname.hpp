#pragma once

#include <string>

#include "utils/paths.hpp"

namespace tolvi {

// "hostnamectl set-hostname NAME --static --transient" for the management
// host name.
std::string hostnameCommand();

// Appends "127.0.0.1 NAME" as a line of hostsPath unless the management host
// name already occurs anywhere in it (even inside a longer word). A file whose
// last line has no line end gets one first, so the new entry never fuses with
// it.
std::string hostsLineCommand(const std::string& hostsPath = paths::kHosts);

// Runs both lines through ExecCmd; their results are ignored.
void setHostname(const std::string& hostsPath = paths::kHosts);

}  // namespace tolvi
