/*
 * Runs a command line through bash -c and reports its exit code and outputs. Bash::build rewrites
 * Command in place, expanding it as a template when Arguments is set and prefixing pipefail.
 * RunWithReturn builds, spawns, stores the code and outputs in the object's fields and logs them,
 * and Run turns that result into an Error. PanicIfError reads only those stored fields, so it
 * reflects the last RunWithReturn. ExecCmd and ExecCmdWithoutLog run a one-off command and return
 * just its standard output.
 */
#include "utils/shell.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include "logging/logger.hpp"
#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/spawn.hpp"
#include "utils/template.hpp"

namespace tolvi {

// Each call applies both steps again to the already rewritten Command, so a second run of the same
// object expands and prefixes twice.
Error Bash::build() {
    Assert(!Command.empty(), "Command cannot be emptry string");
    if (Arguments.has_value()) {
        std::string expanded;
        if (Error e = ExpandTemplate("script", Command, *Arguments, expanded)) {
            return e;
        }
        Command = std::move(expanded);
    }
    if (PipeFail) {
        // With pipefail a pipeline's status is that of its last failing stage, so "a | b" fails
        // when a fails even if b succeeds.
        Command = "set -o pipefail; " + Command;
    }
    return {};
}

Bash::Result Bash::RunWithReturn() {
    if (Error e = build()) {
        err = e;
        // A build failure sets only err; retCode and the outputs are not touched.
        return Result{-1, {}, {}, e};
    }
    Logger& tracer = DefaultLogger();
    if (!NoLog) {
        tracer.debug([this] { return "shell start: " + Command; });
    }

    SpawnResult run;
    if (Error e = Spawn({"bash", "-c", Command}, run)) {
        // The cause goes first, on its own line, so the fault message itself
        // stays the last line on standard error.
        WriteAll(STDERR_FILENO, e.text() + "\n");
        Fault("unable to get return code");
    }
    // A process ended by a signal has no exit status and reports -1.
    int64_t code = WIFEXITED(run.waitStatus) ? WEXITSTATUS(run.waitStatus) : -1;

    retCode = code;
    stdout_ = run.out;
    stderr_ = run.err;

    // The fields copy both outputs, so they are built only when the line is
    // written at all.
    if (!NoLog && tracer.enabled(Level::Debug)) {
        tracer.debug([this] { return "shell done: " + Command; },
                     {{"return code", std::to_string(code), false},
                      {"stdout", stdout_, true},
                      {"stderr", stderr_, true}});
    }
    return Result{code, std::move(run.out), std::move(run.err), {}};
}

Error Bash::Run() {
    Result r = RunWithReturn();
    if (r.error) {
        return Error::Wrap(
            "failed to execute the command[" + Command + "] because of an internal errro", r.error);
    }
    // Any nonzero code fails, including -1 from a signal.
    if (r.code == 0) {
        return {};
    }
    return Error("failed to exectue the command[" + Command + "]\nreturn code:" +
                 std::to_string(r.code) + "\nstdout:" + r.out + "\nstderr:" + r.err + "\n");
}

void Bash::PanicIfError() const {
    if (err) {
        Fault("shell failure[command: " + Command + "], internal error: " + err.text());
    }
    if (retCode != 0) {
        Fault("shell failure[command: " + Command + ", return code: " + std::to_string(retCode) +
              ", stdout: " + stdout_ + ", stderr: " + stderr_);
    }
}

std::string ExecCmd(const std::string& command) {
    Log->info("ExecCmd Iutput:" + command);
    Bash cmd;
    cmd.Command = command;
    Bash::Result r = cmd.RunWithReturn();
    // The error text is logged even when there is none.
    Log->info("ExecCmd Output:" + std::to_string(r.code) + ", " + r.out + ", " + r.err + ", " +
              r.error.text());
    return std::move(r.out);
}

std::string ExecCmdWithoutLog(const std::string& command) {
    Bash cmd;
    cmd.Command = command;
    // ExecCmd's info lines are skipped here; the debug lines of RunWithReturn still depend on
    // NoLog.
    return std::move(cmd.RunWithReturn().out);
}

}  // namespace tolvi
