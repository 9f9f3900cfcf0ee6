#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "utils/error.hpp"

namespace tolvi {

// One command line run through bash, and the results of its run.
struct Bash {
    std::string Command;
    bool PipeFail = false;
    std::optional<std::map<std::string, std::string>> Arguments;
    bool NoLog = false;

    int64_t retCode = 0;
    std::string stdout_;
    std::string stderr_;
    Error err;

    // Rewrites Command into the final text: template expansion when Arguments
    // is present (ExpandTemplate: {{.key}}, "<no value>" for a missing key;
    // values go in verbatim, so callers pass them shell-quoted), then the
    // pipefail prefix. An empty Command stops the process ("Command cannot be
    // emptry string", status 2). A template error is returned, Command
    // unchanged.
    Error build();

    struct Result {
        int64_t code = 0;
        std::string out;
        std::string err;
        Error error;
    };
    // Runs "bash -c Command" once: code is the exit status, -1 when bash was
    // killed by a signal; -1 and the error when build failed. Stops the
    // process with "unable to get return code" (status 2) when bash cannot be
    // started or waited for.
    Result RunWithReturn();

    // RunWithReturn as one error value.
    Error Run();

    // Stops the process (status 2) when the last run failed.
    void PanicIfError() const;
};

// Runs one command line through bash and returns its standard output. Logs
// "ExecCmd Iutput:CMD" and "ExecCmd Output:CODE, OUT, ERR, ERROR" on Log.
// Never reports failure.
std::string ExecCmd(const std::string& command);

// As ExecCmd, with no line on Log.
std::string ExecCmdWithoutLog(const std::string& command);

}  // namespace tolvi
