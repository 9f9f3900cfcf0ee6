/*
 * Exercises the Bash runner, ExecCmd, ExecCmdWithoutLog and PathExists by running real bash
 * commands. A Bash value is set up through Command, Arguments, PipeFail and NoLog, and
 * RunWithReturn both returns a Result and records code, streams and error on the object. Run and
 * PanicIfError later turn that record into error text or an exit with status 2. The tests check
 * that PipeFail and template Arguments rewrite Command in place, that a template error runs
 * nothing, and which lines reach each log capture.
 */
#include "utils/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/fileio.hpp"

namespace tolvi {
namespace {

using Line = std::pair<Level, std::string>;

using testing::DefaultLogCapture;
using testing::LogCapture;

// text as a POSIX extended regular expression matching only itself.
std::string Literal(const std::string& text) {
    // Puts a backslash before each metacharacter, e.g. "{{x}}" becomes "\{\{x\}\}", so a
    // death-test pattern matches the message exactly as written.
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Runs command with every other setting at its default and keeps only the result.
Bash::Result RunScript(const std::string& command) {
    Bash b;
    b.Command = command;
    return b.RunWithReturn();
}

TEST(Bash, ReturnsEachStreamSeparately) {
    Bash b;
    b.Command = "echo out; echo err >&2";
    Bash::Result r = b.RunWithReturn();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.error);
    // The returned result and the fields recorded on b agree, and Command is left as set because
    // PipeFail is off.
    EXPECT_EQ(b.retCode, 0);
    EXPECT_EQ(b.stdout_, "out\n");
    EXPECT_EQ(b.stderr_, "err\n");
    EXPECT_EQ(b.Command, "echo out; echo err >&2");
}

TEST(Bash, KeepsOutputByteForByte) {
    // The NUL, the carriage return and the \377 byte must survive, so output is kept as raw bytes
    // rather than as text lines.
    Bash::Result r = RunScript("printf 'a\\0b\\r\\n\\377'");
    EXPECT_EQ(r.out, std::string("a\0b\r\n\xff", 6));
}

TEST(Bash, CapturesAMebibyteOnBothStreamsWithoutDeadlock) {
    const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' ";
    struct Case {
        const char* name;
        std::string command;
    };
    // One MiB on each stream far exceeds a pipe buffer, so a reader that drained one stream to its
    // end before touching the other would stall the child. Both orders are tried so that neither
    // stream can safely be read first.
    const Case cases[] = {
        {"error output first", mib + "e >&2; " + mib + "o"},
        {"output first", mib + "o; " + mib + "e >&2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bash::Result r = RunScript(c.command);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, std::string(1048576, 'o'));
        EXPECT_EQ(r.err, std::string(1048576, 'e'));
    }
}

TEST(Bash, ExitCodes) {
    struct Case {
        const char* name;
        std::string command;
        int64_t want;
    };
    // A command killed by a signal reports -1, in both the result and retCode, which sets it apart
    // from every exit status 0 to 255.
    const Case cases[] = {
        {"success", "true", 0},
        {"exit status", "exit 3", 3},
        {"highest status", "exit 255", 255},
        {"killed by a signal", "kill -9 $$", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bash b;
        b.Command = c.command;
        EXPECT_EQ(b.RunWithReturn().code, c.want);
        EXPECT_EQ(b.retCode, c.want);
    }
}

TEST(Bash, PipeFailMakesAFailingFirstMemberFailThePipeline) {
    struct Case {
        const char* name;
        bool pipeFail;
        std::string wantCommand;
        int64_t wantCode;
    };
    const Case cases[] = {
        {"on", true, "set -o pipefail; false | true", 1},
        {"off", false, "false | true", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bash b;
        b.Command = "false | true";
        b.PipeFail = c.pipeFail;
        // With PipeFail on, Command gets "set -o pipefail; " prepended in place before running,
        // and only then does false | true exit 1.
        EXPECT_EQ(b.RunWithReturn().code, c.wantCode);
        EXPECT_EQ(b.Command, c.wantCommand);
    }
}

TEST(Bash, ArgumentsFillTheTemplate) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> args;
        std::string command;
        bool pipeFail;
        std::string wantCommand;
        std::string wantOut;
    };
    // A key missing from the map expands to "<no value>", and a map that is set but empty still
    // turns templating on. With PipeFail, the prefix is added to the already expanded text.
    const Case cases[] = {
        {"one key",
         {{"NAME", "node-1"}},
         "printf %s {{.NAME}}",
         false,
         "printf %s node-1",
         "node-1"},
        {"misspelled key",
         {{"NAME", "node-1"}},
         "printf %s '{{.NMAE}}'",
         false,
         "printf %s '<no value>'",
         "<no value>"},
        {"empty map still a template",
         {},
         "printf %s '{{ .NAME }}'",
         false,
         "printf %s '<no value>'",
         "<no value>"},
        {"pipefail prefix goes before the expansion",
         {{"NAME", "x"}},
         "printf %s {{.NAME}} | cat",
         true,
         "set -o pipefail; printf %s x | cat",
         "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bash b;
        b.Command = c.command;
        b.Arguments = c.args;
        b.PipeFail = c.pipeFail;
        Bash::Result r = b.RunWithReturn();
        EXPECT_EQ(b.Command, c.wantCommand);
        EXPECT_EQ(r.out, c.wantOut);
    }
}

TEST(Bash, WithoutArgumentsBracesAreLiteral) {
    // With Arguments left unset there is no templating, so the double braces reach bash as
    // written.
    Bash::Result r = RunScript("printf %s '{{key}}'");
    EXPECT_EQ(r.out, "{{key}}");
}

TEST(Bash, TemplateErrorRunsNothing) {
    testing::TempDir dir;
    const std::string command = "touch " + (dir / "ran") + "; echo {{NAME}}";
    Bash b;
    b.Command = command;
    b.Arguments = std::map<std::string, std::string>{{"NAME", "x"}};
    // retCode and stdout_ are preset so the test can show that a template error leaves them
    // untouched. The touch in front of the faulty action must not run, so no file named ran may
    // appear.
    b.retCode = 7;
    b.stdout_ = "old";
    Bash::Result r = b.RunWithReturn();
    const std::string want = "template: script:1: action \"{{NAME}}\" does not start with \".\"";
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.error.text(), want);
    EXPECT_EQ(b.err.text(), want);
    EXPECT_EQ(b.Command, command);
    EXPECT_EQ(b.retCode, 7);
    EXPECT_EQ(b.stdout_, "old");
    EXPECT_FALSE(dir.exists("ran"));
}

TEST(Bash, RunErrorTexts) {
    struct Case {
        const char* name;
        std::string command;
        std::string want;
    };
    // "<nil>" is the text of a success. A failure lists the command, code, stdout and stderr on
    // separate lines, with -1 as the code for a signal.
    const Case cases[] = {
        {"success", "echo fine", "<nil>"},
        {"exit status", "printf out; printf err >&2; exit 3",
         "failed to exectue the command[printf out; printf err >&2; exit 3]\nreturn code:3\n"
         "stdout:out\nstderr:err\n"},
        {"signal", "kill -9 $$",
         "failed to exectue the command[kill -9 $$]\nreturn code:-1\nstdout:\nstderr:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bash b;
        b.Command = c.command;
        EXPECT_EQ(b.Run().text(), c.want);
    }
}

TEST(Bash, RunWrapsATemplateError) {
    Bash b;
    b.Command = "echo {{.}}";
    // emplace gives an empty map, which is enough to make the command a template.
    b.Arguments.emplace();
    Error e = b.Run();
    const std::string cause = "template: script:1: action \"{{.}}\" has no key after \".\"";
    EXPECT_EQ(e.text(),
              "failed to execute the command[echo {{.}}] because of an internal errro: " + cause);
    // Run wraps the template error, and cause gives back the inner error with its own text.
    EXPECT_EQ(e.cause().text(), cause);
}

TEST(Bash, TracingGoesOnlyToTheDefaultLoggerAtDebug) {
    struct Case {
        const char* name;
        Level threshold;
        bool noLog;
        std::vector<Line> want;
    };
    const Case cases[] = {
        {"suppressed at the default threshold", Level::Info, false, {}},
        {"start and done lines at debug",
         Level::Debug,
         false,
         {{Level::Debug, "shell start: set -o pipefail; true"},
          {Level::Debug, "shell done: set -o pipefail; true"}}},
        {"NoLog hands over nothing", Level::Debug, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // tracing receives what goes to the default logger at the given threshold, while log must
        // stay empty in every case. With NoLog, tracing gets nothing even at debug; the traced
        // command already carries the pipefail prefix.
        LogCapture log;
        DefaultLogCapture tracing(c.threshold);
        Bash b;
        b.Command = "true";
        b.PipeFail = true;
        b.NoLog = c.noLog;
        b.RunWithReturn();
        EXPECT_EQ(tracing.lines(), c.want);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(ExecCmd, LogsCommandAndResults) {
    struct Case {
        const char* name;
        std::string command;
        std::string wantOut;
        std::string wantResultLine;
    };
    const Case cases[] = {
        {"failing command with no output", "exit 3", "", "ExecCmd Output:3, , , <nil>"},
        {"output on several lines", "echo a; echo b; echo e >&2", "a\nb\n",
         "ExecCmd Output:0, a\nb\n, e\n, <nil>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // ExecCmd returns stdout only and logs two Info lines: the command, then code, stdout,
        // stderr and error. A non-zero exit still shows <nil> as the error.
        EXPECT_EQ(ExecCmd(c.command), c.wantOut);
        const std::vector<Line> want = {{Level::Info, "ExecCmd Iutput:" + c.command},
                                        {Level::Info, c.wantResultLine}};
        EXPECT_EQ(log.lines(), want);
    }
}

TEST(ExecCmd, WithoutLogWritesNothingToLog) {
    LogCapture log;
    // Output comes back even though the command exits 1 and writes to stderr.
    EXPECT_EQ(ExecCmdWithoutLog("echo hi; echo e >&2; exit 1"), "hi\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST(PathExists, Answers) {
    testing::TempDir dir;
    dir.write("file", "x");
    ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("missing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    // A link to itself makes stat fail with ELOOP, the one case expected to return an error.
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        bool wantExists;
        std::string wantError;
    };
    // A missing path, a dangling link and a path under a plain file all answer false with no
    // error.
    const Case cases[] = {
        {"file", dir / "file", true, "<nil>"},
        {"directory", dir / "dir", true, "<nil>"},
        {"link to a file", dir / "link", true, "<nil>"},
        {"missing", dir / "missing", false, "<nil>"},
        {"dangling link", dir / "dangling", false, "<nil>"},
        {"under a plain file", dir / "file/x", false, "<nil>"},
        {"other failure", dir / "loop", false,
         "stat " + (dir / "loop") + ": too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [exists, err] = PathExists(c.path);
        EXPECT_EQ(exists, c.wantExists);
        EXPECT_EQ(err.text(), c.wantError);
    }
}

using BashDeathTest = ::testing::Test;

TEST_F(BashDeathTest, EmptyCommandStopsTheProcess) {
    // Each statement runs in a child process; its whole stderr must match the anchored pattern and
    // its exit code must be 2.
    EXPECT_EXIT(RunScript(""), ::testing::ExitedWithCode(2), "^Command cannot be emptry string\n$");
    EXPECT_EXIT(ExecCmdWithoutLog(""), ::testing::ExitedWithCode(2),
                "^Command cannot be emptry string\n$");
}

TEST_F(BashDeathTest, NoBashOnThePathStopsTheProcess) {
    // setenv runs inside the death test's child, so the test process keeps its PATH. With no bash
    // found, both the start error and the missing return code are printed before the exit.
    EXPECT_EXIT(
        {
            ::setenv("PATH", "/nonexistent", 1);
            ExecCmdWithoutLog("true");
        },
        ::testing::ExitedWithCode(2),
        "^start bash: no such file or directory\nunable to get return code\n$");
}

TEST_F(BashDeathTest, PanicIfErrorStopsOnAFailedRecord) {
    Bash templated;
    templated.Command = "echo {{x}}";
    templated.Arguments.emplace();
    // PanicIfError acts on what the preceding RunWithReturn recorded, here a template error from
    // an action without a leading dot.
    templated.RunWithReturn();
    EXPECT_EXIT(templated.PanicIfError(), ::testing::ExitedWithCode(2),
                "^" +
                    Literal("shell failure[command: echo {{x}}], internal error: template: "
                            "script:1: action \"{{x}}\" does not start with \".\"\n") +
                    "$");

    struct Case {
        const char* name;
        std::string command;
        std::string want;
    };
    const Case cases[] = {
        {"exit status", "printf o; printf e >&2; exit 3",
         "shell failure[command: printf o; printf e >&2; exit 3, return code: 3, stdout: o, "
         "stderr: e\n"},
        {"signal", "kill -9 $$",
         "shell failure[command: kill -9 $$, return code: -1, stdout: , stderr: \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bash b;
        b.Command = c.command;
        b.RunWithReturn();
        // Literal escapes the expected message, since $$ and the brackets would otherwise be read
        // as pattern syntax.
        EXPECT_EXIT(b.PanicIfError(), ::testing::ExitedWithCode(2), "^" + Literal(c.want) + "$");
    }
}

TEST(Bash, PanicIfErrorReturnsAfterSuccess) {
    Bash b;
    b.Command = "true";
    b.RunWithReturn();
    // Reaching SUCCEED shows that PanicIfError returned instead of ending the process.
    b.PanicIfError();
    SUCCEED();
}

}  // namespace
}  // namespace tolvi
