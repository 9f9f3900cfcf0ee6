/*
 * Turns the process's command line into one mode and runs it. Main starts logging, fills the
 * single Startup record (unit text, executable path and every argv word) and then calls entry,
 * which reads that record back, so StartupInfo is only filled once Main has run. ReadCommandLine
 * parses the boolean options against OptionTable and, when several are set, picks one by a fixed
 * precedence.
 */
#include "tolvi/entry.hpp"

#include <unistd.h>

#include "logging/logger.hpp"
#include "logging/logrotate.hpp"
#include "op/install/buildinfo.hpp"
#include "systemdservice/unit.hpp"
#include "tolvi/modes.hpp"
#include "utils/fault.hpp"
#include "utils/fileio.hpp"

namespace tolvi {

namespace {

Startup& StartupRecord() {
    // A function-local static, built on first use and shared by both accessors.
    static Startup startup;
    return startup;
}

}  // namespace

const Startup& StartupInfo() {
    return StartupRecord();
}
Startup& MutableStartupInfo() {
    return StartupRecord();
}

const std::vector<BoolOption>& OptionTable() {
    static const std::vector<BoolOption> table = {
        {'h', "show help"},
        {'k', "run in k mode"},
        {'v', "show version"},
        {'c', "configure system for HA environment"},
        {'i', "install to current system"},
        {'u', "uninstall from current system"},
    };
    return table;
}

CommandLine ReadCommandLine(const std::vector<std::string>& args) {
    std::string program = args.empty() ? std::string() : args.front();
    // For empty args the range is end() to end(), which gives an empty list instead of starting at
    // begin() + 1, past the end.
    std::vector<std::string> words(args.empty() ? args.end() : args.begin() + 1, args.end());
    OptionResult parsed = ParseOptions(program, OptionTable(), words);
    CommandLine cl;
    if (parsed.status != 0) {
        cl.status = parsed.status;
        cl.diagnostics = std::move(parsed.diagnostics);
        return cl;
    }
    // This precedence differs from the registration order: with -k and -h both set, help wins;
    // with -i and -u, install wins.
    static constexpr std::pair<char, Mode> kPrecedence[] = {
        {'h', Mode::Help},    {'v', Mode::Version},   {'c', Mode::Configure},
        {'i', Mode::Install}, {'u', Mode::Uninstall}, {'k', Mode::Agent},
    };
    for (const auto& [name, mode] : kPrecedence) {
        if (parsed.isSet(name)) {
            cl.mode = mode;
            return cl;
        }
    }
    // No option set, as with a bare "./tolvi", gives help.
    cl.mode = Mode::Help;
    return cl;
}

void doShowHelp() {
    std::string text(kHelpText);
    text += '\n';
    WriteAll(STDOUT_FILENO, text);
}

void doShowVersion() {
    WriteAll(STDOUT_FILENO, getVersionInfo(StartupInfo().exePath));
}

void entry() {
    CommandLine cl = ReadCommandLine(StartupInfo().args);
    if (cl.status != 0) {
        // Called before the switch, so after a parse error no mode runs.
        Terminate(cl.status, STDERR_FILENO, cl.diagnostics);
    }
    switch (cl.mode) {
        case Mode::Help:
            doShowHelp();
            break;
        case Mode::Version:
            doShowVersion();
            break;
        case Mode::Configure:
            doConfigurateSystem();
            break;
        case Mode::Install:
            doInstall();
            break;
        case Mode::Uninstall:
            doUninstall();
            break;
        case Mode::Agent:
            doRunAgent();
            break;
    }
}

int Main(int argc, char** argv) {
    StartLogging();
    NewLogger(paths::kLogName);
    GenerateLogrotateScript(paths::kLogName);

    Startup& startup = MutableStartupInfo();
    startup.unitText = ServiceFileContent_tolvi();
    startup.exePath = FindExecutablePath();
    for (int i = 0; i < argc; ++i) {
        startup.args.emplace_back(argv[i]);
    }

    entry();
    // Reached only by the one-shot modes; agent mode stays idling inside startListen.
    return kExitOk;
}

}  // namespace tolvi
