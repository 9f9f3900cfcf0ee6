#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvi/options.hpp"

namespace tolvi {

// The process entry: start-up steps, then entry(). Returns the exit status
// of a one-shot mode; k mode never returns.
int Main(int argc, char** argv);

// Reads the command line kept at start-up and runs the one mode it selects.
// A parse error or -help ends the process with status 2 and the diagnostics
// on standard error; no mode runs then.
void entry();

// The help text; doShowHelp adds one line end after it.
inline constexpr std::string_view kHelpText =
    "\n./tolvi\n    show help\n./tolvi -h\n    show help\n./tolvi -i\n    install\n"
    "./tolvi -u \n    uninstall\n./tolvi -v \n    show version\n";

enum class Mode { Help, Version, Configure, Install, Uninstall, Agent };

// The six options in the order they are registered: h, k, v, c, i, u.
const std::vector<BoolOption>& OptionTable();

struct CommandLine {
    int status = 0;           // 2: parse error or -help, diagnostics for standard error
    std::string diagnostics;  // empty when status is 0
    Mode mode = Mode::Help;   // the mode to run when status is 0
};

// Parses args (the whole command line, program word first) and picks the
// first option set in the order -h, -v, -c, -i, -u, -k; help when none is.
CommandLine ReadCommandLine(const std::vector<std::string>& args);

}  // namespace tolvi
